#!/usr/bin/env bash
# The whole meeting client end to end: "--meetalles" switches the synthetic camera, the
# sharing of a private display and the remote-control offer on; a second client sees the
# offer, and a third receives its pictures.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/e2e.bash"
. "$here/lib/meet.bash"
e2e_init
start_xvfb x 1280x720x24
start_meet_server srv "300:pw"

meet_bg steuer --meetsteuer 300 pw Steuer 20
steuer=$MEET_PID
meet_bg auge --meetempfang 300 pw Auge 20
auge=$MEET_PID
wait_for_line "$WORK/auge.log" "^EREIGNIS Antwort eingespielt$" 15 || fail "meetempfang did not join"
DISPLAY=$XDISPLAY QX_SYNTHETIC_CAMERA=1 meet_run alles 60 --meetalles 300 pw Alles 15 "123 456 789"
[ "$MEET_RC" = 0 ] || fail "meetalles ended with $MEET_RC"
wait "$steuer" || fail "meetsteuer ended with $?"
wait "$auge" || fail "meetempfang ended with $?"

expect_line alles '^ALLES START '
expect_line alles '^ALLES KAMERA true \(Kamera: '
expect_line alles '^ALLES SCHIRM true \(Teile '
expect_line alles '^ALLES STEUERUNG true$'
expect_line alles '^ALLES ERGEBNIS leute=[1-9] '
expect_line alles '^ALLES ZUSTAND kamera=true schirm=true steuerung=true '
expect_line alles '^ALLES FERTIG$'
[ "$(field alles kamera_gesendet)" -gt 100 ] || fail "meetalles sent too few camera pictures"
[ "$(field alles schirm_gesendet)" -gt 20 ] || fail "meetalles sent too few screen pictures"

expect_line steuer '^STEUERTEST ANGEBOT peer=[0-9]+ qxid=123456789$'
expect_line steuer '^STEUERTEST FREIGEGEBEN 497628420$'
expect_line steuer '^STEUERTEST ZURUECKGENOMMEN$'
expect_line steuer '^STEUERTEST FERTIG$'

expect_line auge 'kamera_bilder=[1-9][0-9]* \[peer[0-9]+=640x360 '
expect_line auge 'schirm_bilder=[1-9][0-9]* \[peer[0-9]+=[0-9]+x[0-9]+ '
echo "meeting client: ok"
