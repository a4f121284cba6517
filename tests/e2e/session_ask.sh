#!/usr/bin/env bash
# An access request to a host with QX_AUTOCONFIRM: the host says so, accepts at once, and
# both sides work with the same four-digit code.
. "$(dirname "$0")/session_lib.bash"

start_server relay
start_host host QX_AUTOCONFIRM=1
grep -q 'QX_AUTOCONFIRM' "$WORK/host.log" || fail "headless output does not mention QX_AUTOCONFIRM"
wait_for "$WORK/host.log" "^ID $HOST_ID \| Bereit - warte auf Verbindungen \(QX_AUTOCONFIRM" 5 || fail "host status"

viewer_bg ask --ask "$HOST_ID" 1
if [ -n "${DISPLAY:-}" ]; then
  # With a display the host sends pictures; the viewer reports its code with the first one.
  wait_for "$WORK/ask.log" '^OK:' 20 || fail "no picture reached the viewer"
else
  wait_for "$WORK/host.log" 'Verbunden - Bildschirm wird geteilt' 10 || fail "host never accepted"
fi
host_code=$(grep -oE 'Code [0-9]{4}' "$WORK/host/config/capture.log" | tail -n1 | cut -d' ' -f2)
[ -n "$host_code" ] || fail "no code in the host's capture log"
if [ -n "${DISPLAY:-}" ]; then
  grep -qE "^OK: [0-9]+ Frames in [0-9.]+s, Code $host_code\$" "$WORK/ask.log" || fail "codes differ"
fi
kill "$VIEWER_PID" 2>/dev/null
echo "session ask: ok (code $host_code)"
