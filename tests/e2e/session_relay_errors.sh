#!/usr/bin/env bash
# What the relay reports reaches the viewer: an offline number and a busy host; a sealed
# frame that the relay corrupts ends the host's session, and the host tells the viewer.
. "$(dirname "$0")/session_lib.bash"

start_server relay
start_host host QX_PASSWORD=geheim

viewer offline --connect 999999999 geheim 1
[ "$VIEWER_RC" = 1 ] || fail "offline: status $VIEWER_RC"
grep -q '^FAIL: Fehler: ID ist nicht online$' "$WORK/offline.log" || fail "offline: output"

viewer_bg first --connect "$HOST_ID" geheim 999999
wait_for "$WORK/host.log" 'Verbunden - Bildschirm wird geteilt' 10 || fail "first viewer not connected"
viewer busy --connect "$HOST_ID" geheim 1
[ "$VIEWER_RC" = 1 ] || fail "busy: status $VIEWER_RC"
grep -q '^FAIL: Fehler: Host hat bereits eine Sitzung$' "$WORK/busy.log" || fail "busy: output"
kill "$VIEWER_PID"

# A relay that corrupts each session's fourth viewer frame: Hello, HelloKey, AuthProof, then
# the first sealed one.
start_server tamper --test-corrupt v2h:4
start_host host2 QX_PASSWORD=geheim
viewer corrupt --connect "$HOST_ID" geheim 1
[ "$VIEWER_RC" = 1 ] || fail "corrupt: status $VIEWER_RC"
grep -q '^FAIL: Fehler: Host hat die Sitzung beendet$' "$WORK/corrupt.log" || fail "corrupt: output"
echo "relay errors: ok"
