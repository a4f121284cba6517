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
# mic_unavailable NAME SWITCH CASE: true when "--meetmik" failed earlier, at its sound devices,
# as it does without a sound server. Under CI (which guarantees one) that is a failure;
# elsewhere the case is noted, and the test ends with a SKIP line naming it once the other
# cases have passed.
mic_unavailable() {
  [ "$2" = --meetmik ] && grep -q '^MIKROTEST FEHLER Geraete: ' "$WORK/$1.log" || return 1
  [ "${CI:-}" = true ] && fail "$1: the microphone did not open: $(grep -m1 '^MIKROTEST FEHLER' "$WORK/$1.log")"
  mic_skipped+=("$3")
  return 0
}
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
    mic_unavailable "$name" "$sw" "$what" && continue
    expect_line "$name" "^${want}.*${reason}"
    if grep -q 'FERTIG$' "$WORK/$name.log"; then fail "$name reported success"; fi
    # A refused join is one line, not a start line followed by a failure.
    if [ "$sw" = --meetalles ] && [ "$(grep -c '^ALLES ' "$WORK/$name.log")" != 1 ]; then
      cat "$WORK/$name.log"
      fail "$name printed more than its failure line"
    fi
  done
done

# Servers that fail in other ways. Every mode runs at once against each (they wait for limits).
# run_modes CASE URL ROOM PASSWORD SECONDS REASON SWITCH...: each mode ends with one failure line
# of its own naming REASON, never with its success line.
run_modes() {
  local what=$1 url=$2 room=$3 password=$4 seconds=$5 reason=$6 sw name tag pid
  shift 6
  local pids=() names=()
  for sw in "$@"; do
    name="${what}${sw#--}"
    # shellcheck disable=SC2046
    env $(MEET_URL=$url meet_env "$name") DISPLAY="$XDISPLAY" QX_SYNTHETIC_CAMERA=1 \
      timeout $((seconds + 15)) "$WORK/quorvantel" "$sw" "$room" "$password" Probe "$seconds" \
      >"$WORK/$name.log" 2>&1 </dev/null &
    pids+=($!)
    names+=("$name|$sw")
  done
  for pid in "${pids[@]}"; do wait "$pid" || fail "a mode of case $what ended with $?"; done
  for entry in "${names[@]}"; do
    IFS='|' read -r name sw <<<"$entry"
    mic_unavailable "$name" "$sw" "$what" && continue
    tag=$(tag_of "$sw")
    [ "$(grep -c "^$tag FEHLER " "$WORK/$name.log")" = 1 ] || { cat "$WORK/$name.log"; fail "$name: not one failure line"; }
    expect_line "$name" "^$tag FEHLER .*$reason"
    if grep -q 'FERTIG$' "$WORK/$name.log"; then fail "$name reported success"; fi
  done
}
tag_of() {
  case $1 in
    --meetalles) echo ALLES ;; --meetsteuer) echo STEUERTEST ;; --meetempfang) echo EMPFANGSTEST ;;
    --meetschirm) echo SCHIRMTEST ;; --meetkamera) echo KAMERATEST ;; --meetbild) echo BILDTEST ;;
    --meetmik) echo MIKROTEST ;; --meetton) echo TONTEST ;; --meettest) echo MEETTEST ;;
  esac
}
# fake_server NAME KIND...: one of the small fake meeting servers; sets FAKE_URL.
fake_server() {
  local name=$1
  shift
  python3 "$here/lib/meet_peer.py" "$1" "$WORK/$name.port" "${@:2}" >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ -s "$WORK/$name.port" ] && break; sleep 0.1; done
  [ -s "$WORK/$name.port" ] || fail "fake server $name did not start"
  FAKE_URL="http://127.0.0.1:$(cat "$WORK/$name.port")"
}
all_modes=(--meetalles --meetsteuer --meetempfang --meetschirm --meetkamera --meetbild --meetmik --meetton --meettest)
media_modes=(--meetalles --meetempfang --meetschirm --meetkamera --meetbild --meetmik --meetton)

# A server that takes the connection and then stays silent, without and with the WebSocket upgrade.
fake_server quiet silent
run_modes quiet "$FAKE_URL" 400 richtig 25 'antwortet nicht' "${all_modes[@]}"
fake_server quietws silent ws
run_modes quietws "$FAKE_URL" 400 richtig 25 'antwortet nicht' "${all_modes[@]}"
# A server that breaks the WebSocket protocol: reported, not waited out.
fake_server broken badframe
run_modes broken "$FAKE_URL" 400 richtig 25 'Protokollfehler' "${all_modes[@]}"
# A server whose answer to the media offer cannot be read.
fake_server badsdp badanswer
run_modes badsdp "$FAKE_URL" 400 richtig 20 'Antwort unlesbar' "${media_modes[@]}"
# The real server, but its answer never arrives: the media never connect.
start_server srvdrop --meet 127.0.0.1:0 --room 500:x --meet-drop answer
wait_for_line "$WORK/srvdrop.log" '^meet: http://' 15 || fail "meeting listener of srvdrop did not start"
MEET_URL=$(grep -oE '^meet: http://[^ ]+' "$WORK/srvdrop.log" | head -n1 | cut -d' ' -f2)
run_modes nomedia "$MEET_URL" 500 x 6 'Keine Medienverbindung' "${media_modes[@]}"
echo "meeting failures: ok"
if [ "${#mic_skipped[@]}" -gt 0 ]; then
  skip "--meetmik (${mic_skipped[*]}): the microphone did not open (no sound server); the other modes passed"
fi
