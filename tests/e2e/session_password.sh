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
viewer_bg right --connect "$spaced" geheim 1
wait_for "$WORK/host.log" 'Verbunden - Bildschirm wird geteilt' 10 || fail "host never showed the session"
kill "$VIEWER_PID" 2>/dev/null
wait "$VIEWER_PID" 2>/dev/null
grep -q '^OK:' "$WORK/right.log" && ! grep -q '^frame ' "$WORK/right.log" && fail "success without pictures"
wait_for "$WORK/host.log" 'Keine aktive Sitzung' 10 || fail "host did not notice the viewer leaving"
echo "session password: ok"
