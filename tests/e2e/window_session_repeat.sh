#!/usr/bin/env bash
# Sessions one after another leave the window's memory where the first left it: eight times the
# window connects from the Start page to a headless host on a second display, shows the picture
# and closes the session window; its resident memory after the eighth session lies within a
# bound of where it was after the first (each of the first sessions once kept about 20 MB).
. "$(dirname "$0")/lib/e2e.bash"
. "$(dirname "$0")/lib/window.bash"
. "$(dirname "$0")/lib/session_rounds.bash"
e2e_init
need_tool xdotool import convert
[ -n "${DISPLAY:-}" ] || skip "no display"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"
VIEW_DISPLAY=$DISPLAY
ROUNDS=8
LIMIT_MB=15

start_xvfb xhost 1280x720x24
HOST_DISPLAY=$XDISPLAY
start_server relay
start_host host "$HOST_DISPLAY"

CAP="$WORK/capture.txt"
# shellcheck disable=SC2046
env $(instance_env gui) DISPLAY="$VIEW_DISPLAY" QX_UI_CAPTURE="$CAP" "$WORK/quorvantel" >"$WORK/gui.log" 2>&1 &
GUI=$!
PIDS+=("$GUI")
wait_for_line "$CAP" '[0-9]{3} [0-9]{3} [0-9]{3}' 30 || fail "the window shows no own number"
WID=$(xdotool search --sync --onlyvisible --name '^Quorvantel$' | head -n1)
[ -n "$WID" ] || fail "main window not found"
DISPLAY=$VIEW_DISPLAY session_rounds "$GUI" "$WID" "$HOST_ID" "$E2E_PASSWORD" "$ROUNDS" 1.5
growth=$(awk -v a="${RSS_MB[1]}" -v b="${RSS_MB[ROUNDS]}" 'BEGIN {printf "%.1f", b - a}')
echo "figure rss_mb_growth_1_to_${ROUNDS} $growth"
awk -v g="$growth" -v l="$LIMIT_MB" 'BEGIN {exit !(g < l)}' ||
  fail "the window grew by $growth MB from session 1 to session $ROUNDS (bound $LIMIT_MB MB)"
kill -0 "$GUI" 2>/dev/null || fail "the window ended during the sessions"
echo "ok"
