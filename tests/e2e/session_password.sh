#!/usr/bin/env bash
# A headless host with a fixed password: a wrong password fails fast and leaves the host free,
# the right one brings the host to "Verbunden - Bildschirm wird geteilt".
. "$(dirname "$0")/session_lib.bash"

start_server relay
start_host host QX_PASSWORD=geheim
grep -q "^Quorvantel headless host, relay = $RELAY_URL\$" "$WORK/host.log" || fail "first line"
grep -q '^password = geheim$' "$WORK/host.log" || fail "password line"

start=$(date +%s)
viewer wrong --connect "$HOST_ID" falsch 1
[ "$VIEWER_RC" = 1 ] || fail "wrong password: status $VIEWER_RC"
grep -q '^FAIL: Fehler: Passwort falsch$' "$WORK/wrong.log" || fail "wrong password: output"
[ $(( $(date +%s) - start )) -le 10 ] || fail "wrong password took too long"
# The host line may already be back at "Keine aktive Sitzung"; being free shows next.

# The digits of the number are enough, whatever is typed between them.
spaced="${HOST_ID:0:3} ${HOST_ID:3:3} ${HOST_ID:6}"
# A picture target that is never reached keeps the session open while the host line is read.
viewer_bg right --connect "$spaced" geheim 999999
wait_for "$WORK/host.log" 'Verbunden - Bildschirm wird geteilt' 10 || fail "host never showed the session"
kill "$VIEWER_PID" 2>/dev/null
wait "$VIEWER_PID" 2>/dev/null
grep -q '^OK:' "$WORK/right.log" && fail "success before the picture target"
mark=$(wc -l <"$WORK/host.log")
for ((i = 0; i < 100; i++)); do
  tail -n +$((mark + 1)) "$WORK/host.log" | grep -q 'Keine aktive Sitzung' && break
  sleep 0.1
done
tail -n +$((mark + 1)) "$WORK/host.log" | grep -q 'Keine aktive Sitzung' || fail "host did not notice the viewer leaving"

# With a display the host sends pictures: the viewer reaches its target and ends with 0.
if [ -n "${DISPLAY:-}" ]; then
  viewer pictures --connect "$HOST_ID" geheim 1
  [ "$VIEWER_RC" = 0 ] || fail "pictures: status $VIEWER_RC"
  grep -qE '^OK: [0-9]+ Frames in [0-9.]+s, .*(ms rtt|rtt: noch keine Antwort), Cursor \([0-9]+, [0-9]+, (true|false)\)$' "$WORK/pictures.log" ||
    fail "pictures: success line"
  grep -q '^Transport: Relay (' "$WORK/pictures.log" || fail "pictures: transport line"
fi
echo "session password: ok"
