#!/usr/bin/env bash
# Resident memory of the window across viewer sessions (not run by ctest): the window connects
# from the Start page to a headless host through the local relay (loopback, QX_NOP2P), shows
# the picture for a few seconds, and the session window is closed; the window's VmRSS is read
# after every session (settled, the session window gone).
#   QX_BIN=build/bin bench/window_session_memory.sh [SESSIONS]
# Run it inside scripts/testenv or anywhere with Xvfb; it starts and stops what it needs.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/e2e/lib/e2e.bash"
. "$here/../tests/e2e/lib/window.bash"
. "$here/../tests/e2e/lib/session_rounds.bash"
sessions=${1:-20}
e2e_init
need_tool xdotool import convert
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"

start_xvfb view 1280x800x24
VIEW_DISPLAY=$XDISPLAY
start_xvfb xhost 1280x720x24
HOST_DISPLAY=$XDISPLAY
start_server relay
start_host host "$HOST_DISPLAY"
export DISPLAY=$VIEW_DISPLAY

CAP="$WORK/capture.txt"
# shellcheck disable=SC2046
env $(instance_env gui) QX_UI_CAPTURE="$CAP" "$WORK/quorvantel" >"$WORK/gui.log" 2>&1 &
GUI=$!
PIDS+=("$GUI")
wait_for_line "$CAP" '[0-9]{3} [0-9]{3} [0-9]{3}' 30 || fail "the window shows no own number"
WID=$(xdotool search --sync --onlyvisible --name '^Quorvantel$' | head -n1)
session_rounds "$GUI" "$WID" "$HOST_ID" "$E2E_PASSWORD" "$sessions" 3
echo "figure rss_mb_growth_1_to_${sessions} $(awk -v a="${RSS_MB[1]}" -v b="${RSS_MB[sessions]}" 'BEGIN {printf "%.1f", b - a}')"
