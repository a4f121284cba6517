#!/usr/bin/env bash
# Resident memory of the window across viewer sessions (not run by ctest): the window connects
# from the Start page to a headless host through the local relay (loopback, QX_NOP2P), shows
# the picture for a few seconds, and the session window is closed; the window's VmRSS is read
# after the first, the fourth and the last session (settled, the session window gone).
#   QX_BIN=build/bin bench/window_session_memory.sh [SESSIONS]
# Run it inside scripts/testenv or anywhere with Xvfb; it starts and stops what it needs.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/e2e/lib/e2e.bash"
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
eval "$(xdotool getwindowgeometry --shell "$WID")"
xdotool mousemove --window "$WID" 200 650 click 1
sleep 0.3
xdotool key --window "$WID" Tab
xdotool type --delay 40 "$HOST_ID"
xdotool key --window "$WID" Tab
xdotool type --delay 40 "$E2E_PASSWORD"
sleep 0.3
import -window root "$WORK/start.png"
left=$((X + WIDTH / 2)); top=$((Y + 48))
first=$(convert "$WORK/start.png" -crop "$((WIDTH / 2))x$((HEIGHT - 48))+$left+$top" +repage txt:- | grep -m1 -i '#2F86FF' | cut -d: -f1)
[ -n "$first" ] || fail "no connect button found"
bx=$((left + ${first%,*} + 12)); by=$((top + ${first#*,} + 14))

rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$GUI/status"; }
echo "figure rss_mb_before $(rss_mb)"
for ((n = 1; n <= sessions; n++)); do
  xdotool mousemove "$bx" "$by" click 1
  SWID=
  for ((i = 0; i < 200; i++)); do
    SWID=$(xdotool search --onlyvisible --name "^Quorvantel - Sitzung" 2>/dev/null | head -n1)
    [ -n "$SWID" ] && break
    sleep 0.1
  done
  [ -n "$SWID" ] || fail "session $n: no session window"
  sleep 3
  "$QX_BIN/qx-test-wmclose" "$SWID" || fail "close message not sent"
  for ((i = 0; i < 100; i++)); do
    xdotool search --onlyvisible --name "^Quorvantel - Sitzung" >/dev/null 2>&1 || break
    sleep 0.1
  done
  sleep 2
  case $n in 1 | 4 | "$sessions") echo "figure rss_mb_after_${n} $(rss_mb)" ;; esac
done
