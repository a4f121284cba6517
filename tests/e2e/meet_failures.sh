#!/usr/bin/env bash
# Every meeting test mode ends with its failure line and status 0, and soon, when the
# meeting server is absent, the password is wrong or the room does not exist.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/e2e.bash"
. "$here/lib/meet.bash"
e2e_init
start_xvfb x 640x480x24
# The wrong-password case uses a room of its own for each mode: the server lets one address
# try only a few wrong passwords per room before it makes it wait.
start_meet_server srv "400:richtig" 410:richtig 411:richtig 412:richtig 413:richtig 414:richtig \
  415:richtig 416:richtig 417:richtig 418:richtig
server_url=$MEET_URL

modes=(
  "--meetalles|ALLES FEHLER Beitritt: "
  "--meetsteuer|STEUERTEST FEHLER Signalisierung: "
  "--meetempfang|EMPFANGSTEST FEHLER Signalisierung: "
  "--meetschirm|SCHIRMTEST FEHLER Signalisierung: "
  "--meetkamera|KAMERATEST FEHLER Signalisierung: "
  "--meetbild|BILDTEST FEHLER Signalisierung: "
  "--meetmik|MIKROTEST FEHLER "
  "--meetton|TONTEST FEHLER Signalisierung: "
  "--meettest|MEETTEST FEHLER "
)
cases=(
  "absent|http://127.0.0.1:1|400|richtig|."
  "password|$server_url|400|falsch|Falsches Meeting-Passwort"
  "room|$server_url|401|richtig|Meeting nicht gefunden"
)
mic_skipped=()
for c in "${cases[@]}"; do
  IFS='|' read -r what url room password reason <<<"$c"
  for i in "${!modes[@]}"; do
    IFS='|' read -r sw want <<<"${modes[$i]}"
    if [ "$what" = password ]; then room=$((410 + i)); fi
    name="${what}${sw#--}"
    MEET_URL=$url
    # 20 s of run time: a mode that does not notice the failure runs into the limit.
    DISPLAY=$XDISPLAY QX_SYNTHETIC_CAMERA=1 meet_run "$name" 15 "$sw" "$room" "$password" Probe 20
    [ "$MEET_RC" = 0 ] || fail "$name ended with $MEET_RC"
    # "--meetmik" may fail earlier, at its sound devices, when there is no sound server: under
    # CI (which guarantees one) that is a failure; elsewhere the case is skipped, and the test
    # says so once the other cases have passed.
    if [ "$sw" = --meetmik ] && grep -q '^MIKROTEST FEHLER Geraete: ' "$WORK/$name.log"; then
      [ "${CI:-}" = true ] && fail "$name: the microphone did not open: $(grep -m1 '^MIKROTEST FEHLER' "$WORK/$name.log")"
      mic_skipped+=("$what")
      continue
    fi
    expect_line "$name" "^${want}.*${reason}"
    if grep -q 'FERTIG$' "$WORK/$name.log"; then fail "$name reported success"; fi
  done
done
echo "meeting failures: ok"
if [ "${#mic_skipped[@]}" -gt 0 ]; then
  skip "--meetmik (${mic_skipped[*]}): the microphone did not open (no sound server); the other modes passed"
fi
