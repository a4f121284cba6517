#!/usr/bin/env bash
# The main window on the test display: it opens with the sidebar and the header showing the
# own number from the local relay in groups of three; clicks on the sidebar switch pages;
# closing the window ends the process with status 0. Prints the window's figures.
. "$(dirname "$0")/session_lib.bash"
command -v xdotool >/dev/null && command -v import >/dev/null || skip "xdotool or import is not installed"
[ -n "${DISPLAY:-}" ] || skip "no display (DISPLAY unset): run under scripts/testenv"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"

start_server relay
CAP="$WORK/capture.txt"
env $(instance_env app) QX_UI_CAPTURE="$CAP" QX_UI_STATS="$WORK/stats.txt" "$WORK/quorvantel" >"$WORK/app.log" 2>&1 &
APP=$!
PIDS+=($APP)

wait_for "$CAP" '[0-9]{3} [0-9]{3} [0-9]{3}' 20 || fail "no grouped own number in the header"
grep -q 'Bereit' "$CAP" || fail "header state is not ready"
WID=$(xdotool search --sync --onlyvisible --name '^Quorvantel$' | head -n1)
[ -n "$WID" ] || fail "main window not found"
eval "$(xdotool getwindowgeometry --shell "$WID")"  # X, Y, WIDTH, HEIGHT
[ "$WIDTH" = 1100 ] && [ "$HEIGHT" = 720 ] || fail "window size ${WIDTH}x${HEIGHT}"

# pixel FILE X Y: "r,g,b" of one screen pixel.
pixel() { convert "$1" -format '%[fx:int(255*p{'"$2,$3"'}.r)],%[fx:int(255*p{'"$2,$3"'}.g)],%[fx:int(255*p{'"$2,$3"'}.b)]' info:; }
ACCENT="47,134,255"  # the default palette's accent
# Sidebar items are 38 x 34 points from y = 54, 4 points apart; the selection bar lies
# 4 to 7 points left of an item.
item_y() { echo $((54 + 17 + $1 * 38)); }
bar_x=$((X + 9 - 5))

shot() { import -window root "$WORK/$1.png" || fail "screenshot failed"; }
shot start
[ "$(pixel "$WORK/start.png" "$bar_x" $((Y + $(item_y 0))))" = "$ACCENT" ] || fail "no selection bar at the start item"
number=$(grep -oE '[0-9]{3} [0-9]{3} [0-9]{3}' "$CAP" | head -n1)
echo "own number in the header: $number"

# click_item INDEX TITLE: clicks a sidebar item and waits for the page title.
click_item() {
  # A click can be lost while the window is still settling (a window of an earlier test
  # closing above it); the page must show after at most three.
  local try
  for try in 1 2 3; do
    xdotool mousemove --window "$WID" 28 "$(item_y "$1")" click 1
    # Away from the item, so that its tooltip does not count as the page title.
    xdotool mousemove --window "$WID" 600 400
    sleep 0.3
    wait_for "$CAP" "^ *$2" 3 && break
    [ "$try" = 3 ] && fail "page $2 not shown after three clicks"
  done
  sleep 0.3
  shot "page$1"
  [ "$(pixel "$WORK/page$1.png" "$bar_x" $((Y + $(item_y "$1"))))" = "$ACCENT" ] || fail "selection bar not at item $1"
  if [ "$1" != 0 ]; then
    [ "$(pixel "$WORK/page$1.png" "$bar_x" $((Y + $(item_y 0))))" != "$ACCENT" ] || fail "start item still selected"
  fi
}
click_item 1 'Geräte'
click_item 2 'Meet'
click_item 3 'Einstellungen'
click_item 0 'Start'

# Typing into the header's search field leads to the device list.
xdotool mousemove --window "$WID" 250 24 click 1
sleep 0.3
xdotool type --delay 80 "42"
xdotool mousemove --window "$WID" 600 400
wait_for "$CAP" '^ *Geräte +[{] 42 [}]' 5 || { cat "$CAP"; fail "typing in the search field did not show the devices page with the text"; }
click_item 0 'Start'

# Idle: move the pointer away and measure the process's CPU over five seconds.
xdotool mousemove 1900 1060
sleep 1
ticks() { awk '{print $14 + $15}' "/proc/$APP/stat"; }
t0=$(ticks); sleep 5; t1=$(ticks)
hz=$(getconf CLK_TCK)
echo "figure idle_cpu_percent $(awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN{printf "%.2f", 100 * d / hz / 5}')"

"$QX_BIN/qx-test-wmclose" "$WID" || fail "close message not sent"
for _ in $(seq 100); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP" 2>/dev/null && fail "process still running after the window closed"
wait "$APP"
status=$?
[ "$status" = 0 ] || fail "exit status $status"
sed 's/^/figure /' "$WORK/stats.txt" 2>/dev/null
echo "PASS"
