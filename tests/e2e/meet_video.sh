#!/usr/bin/env bash
# Meeting pictures end to end: test pictures of one client are received and decoded by
# another; the synthetic camera and a monitor of a private display are sent.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/e2e.bash"
. "$here/lib/meet.bash"
e2e_init
start_xvfb x 1280x720x24
start_meet_server srv "200:"

meet_bg auge --meetempfang 200 "" Auge 10
auge=$MEET_PID
sleep 1
meet_run bild 30 --meetbild 200 "" Bild 7
[ "$MEET_RC" = 0 ] || fail "meetbild ended with $MEET_RC"
wait "$auge" || fail "meetempfang ended with $?"
expect_line bild '^EREIGNIS Antwort eingespielt$'
expect_line bild '^BILDTEST FERTIG$'
[ "$(field bild pakete)" -gt 50 ] || fail "meetbild sent too few pictures"
expect_line auge '^SPUR mid=[^ ]+ peer=[0-9]+ art=video bildschirm=false$'
expect_line auge 'kamera_bilder=[1-9][0-9]* \[peer[0-9]+=640x360 hell=0\.[0-9]{2}\]'
expect_line auge '^EMPFANGSTEST FERTIG$'
[ "$(field auge kamera_rahmen)" -gt 30 ] || fail "meetempfang counted too few pictures"

QX_SYNTHETIC_CAMERA=1 meet_run kamera 30 --meetkamera 200 "" Kamera 5
[ "$MEET_RC" = 0 ] || fail "meetkamera ended with $MEET_RC"
expect_line kamera '^KAMERA OFFEN name=.* 640x360$'
expect_line kamera '^KAMERATEST FERTIG$'
[ "$(field kamera verwendet)" -gt 20 ] || fail "meetkamera used too few pictures"

DISPLAY=$XDISPLAY meet_run schirm 30 --meetschirm 200 "" Schirm 5 0
[ "$MEET_RC" = 0 ] || fail "meetschirm ended with $MEET_RC"
expect_line schirm '^SCHIRM 0 name=.* 1280x720 primaer=(true|false)$'
expect_line schirm '^SCHIRM OFFEN .* [0-9]+x[0-9]+$'
expect_line schirm '^EREIGNIS Antwort eingespielt, Bildschirm angemeldet$'
expect_line schirm '^SCHIRMTEST FERTIG$'
[ "$(field schirm verwendet)" -gt 20 ] || fail "meetschirm used too few pictures"
echo "meeting pictures: ok"
