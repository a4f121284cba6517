#!/usr/bin/env bash
# The window's remote session end to end: the GUI viewer connects from the Start page (xdotool
# types number and password) to a headless host on a second display through the local relay;
# the session window "Quorvantel - Sitzung - <number>" shows the host's screen (pixels compared
# with the host's display); typing into it reaches a client on the host display; F11 makes it
# full screen; a file dropped through the test seam arrives on the host; closing the session
# window sets "Getrennt". Prints the picture-to-screen figures.
. "$(dirname "$0")/lib/e2e.bash"
. "$(dirname "$0")/lib/window.bash"
e2e_init
need_tool xdotool xev xwininfo xsetroot stdbuf import convert
[ -n "${DISPLAY:-}" ] || skip "no display"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"
cp "$QX_BIN/qx-test-wmclose" "$WORK/"
VIEW_DISPLAY=$DISPLAY

start_xvfb xhost 1280x720x24
HOST_DISPLAY=$XDISPLAY
DISPLAY="$HOST_DISPLAY" xsetroot -solid '#ff8000'
start_server relay
start_host host "$HOST_DISPLAY"
echo "host number: $HOST_ID"

# An X client on the host display records the keys it gets (no window manager: the client
# under the pointer has the keyboard).
start_bg xev stdbuf -oL xev -display "$HOST_DISPLAY" -geometry 500x400+0+0 -event keyboard -event button
XEV_PID=$BG_PID
for ((i = 0; i < 100; i++)); do
  DISPLAY="$HOST_DISPLAY" xwininfo -name 'Event Tester' >/dev/null 2>&1 && break
  sleep 0.1
done

# The GUI viewer on the test display.
CAP="$WORK/capture.txt"
DROP="$WORK/drop-request.txt"
# shellcheck disable=SC2046
env $(instance_env gui) DISPLAY="$VIEW_DISPLAY" QX_UI_CAPTURE="$CAP" QX_DROP_SEAM="$DROP" \
  "$WORK/quorvantel" >"$WORK/gui.log" 2>&1 &
GUI=$!
PIDS+=("$GUI")
open_session "$CAP" "$HOST_ID" "$E2E_PASSWORD"
echo "session window: $(xdotool getwindowname "$SWID")"

# The host's screen in the session window: the picture fills the width (1280 points), its top
# lies below the bars. Orange outside xev's window, xev's white inside it.
sleep 3
eval "$(xdotool getwindowgeometry --shell "$SWID" | sed 's/^/S_/')"
import -window root "$WORK/session.png" || fail "screenshot failed"
DISPLAY="$HOST_DISPLAY" import -window root "$WORK/host.png" || fail "host screenshot failed"
pixel() { convert "$1" -format '%[fx:int(255*p{'"$2,$3"'}.r)] %[fx:int(255*p{'"$2,$3"'}.g)] %[fx:int(255*p{'"$2,$3"'}.b)]' info:; }
near() {  # "r g b" "r g b": every channel within 40
  read -r a b c <<<"$1"; read -r d e f <<<"$2"
  [ $((a > d ? a - d : d - a)) -le 40 ] && [ $((b > e ? b - e : e - b)) -le 40 ] && [ $((c > f ? c - f : f - c)) -le 40 ]
}
# The picture's top edge: the first row at x = 1000 that is not the bars' or margin's colour.
for hx_hy in "1000 600" "1200 100" "250 200"; do
  read -r hx hy <<<"$hx_hy"
  want=$(pixel "$WORK/host.png" "$hx" "$hy")
  found=no
  for off in 40 66 73 99; do  # top bar, notice bar and the centring margin
    got=$(pixel "$WORK/session.png" $((S_X + hx)) $((S_Y + off + hy)))
    if near "$got" "$want"; then found=yes; break; fi
  done
  [ "$found" = yes ] || fail "session window pixel for host ($hx,$hy) is '$got', host shows '$want'"
done
echo "picture: matches the host display"

# Typing: a click into the picture over xev's window (the host pointer goes there and the
# window grabs the input), then keys.
xdotool mousemove --window "$SWID" 250 300 click 1
sleep 0.5
xdotool type --window "$SWID" --delay 60 "qx"
sleep 0.3
xdotool key --window "$SWID" --delay 60 shift+a
wait_for_line "$WORK/xev.log" 'keysym 0x78, x' 10 || fail "xev on the host never saw the typed keys"
grep -q 'keysym 0x71, q' "$WORK/xev.log" || fail "xev saw no q"
# Shift+A arrives as Shift held (state 0x1) around the letter.
shifted_a() { awk '/^KeyPress event/ { p = 1; next } p && /state 0x1,.*keysym 0x(61|41),/ { found = 1 } /^$/ { p = 0 }
  END { exit !found }' "$WORK/xev.log"; }
for ((i = 0; i < 100; i++)); do shifted_a && break; sleep 0.1; done
shifted_a || fail "xev saw no a with Shift held"
echo "typing: reached the host"

# A file dropped through the seam arrives in the host's download folder.
echo "Inhalt der Testdatei" >"$WORK/abgelegt.txt"
echo "$WORK/abgelegt.txt" >"$DROP"
# (The drop message in the status line may be gone again at once: the session's notice
# clears the status line when it ends.)
for ((i = 0; i < 100; i++)); do
  got_file=$(find "$WORK/host/home" -name 'abgelegt.txt' 2>/dev/null | head -n1)
  [ -n "$got_file" ] && cmp -s "$got_file" "$WORK/abgelegt.txt" && break
  sleep 0.1
done
[ -n "$got_file" ] && cmp -s "$got_file" "$WORK/abgelegt.txt" || fail "the dropped file did not arrive on the host"
echo "file drop: arrived as $got_file"

# F11: full screen on the viewer's display.
xdotool key --window "$SWID" F11
sleep 1
eval "$(xdotool getwindowgeometry --shell "$SWID" | sed 's/^/F_/')"
screen=$(xdotool getdisplaygeometry)
[ "$F_WIDTH $F_HEIGHT" = "$screen" ] || fail "F11: session window is ${F_WIDTH}x${F_HEIGHT}, screen $screen"
echo "F11: full screen $screen"

# Figures: the drawer's stamp at 60 pictures a second, read from the full-screen session window
# (the host's 1280x720 fill 1920x1080: the stamp's corner of 320x180 host pixels is 480x270),
# and the window's CPU meanwhile.
if [ -x "$QX_BIN/qx-test-screen-stamp" ]; then
  kill "$XEV_PID" 2>/dev/null  # the drawer paints the root window; xev's window would hide the stamp
  start_drawer drawer "$HOST_DISPLAY" moving --fps 60
  sleep 2
  c0=$(cpu_ticks "$GUI")
  "$QX_BIN/qx-test-screen-stamp" --display "$VIEW_DISPLAY" --rect 0 0 480 270 --screen 320 180 --seconds 10 \
    >"$WORK/gui-delay.log" 2>&1
  c1=$(cpu_ticks "$GUI")
  echo "window $(cat "$WORK/gui-delay.log")"
  echo "figure session_window_cpu_percent $(awk -v d=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.1f", 100 * d / hz / 10}')"
fi
xdotool key --window "$SWID" F11
sleep 0.5

# Closing the session window ends the session.
"$WORK/qx-test-wmclose" "$SWID" || fail "close message not sent"
wait_for_line "$CAP" 'Getrennt' 10 || fail "no 'Getrennt' after closing the session window"
for ((i = 0; i < 50; i++)); do
  xdotool search --onlyvisible --name '^Quorvantel - Sitzung' >/dev/null 2>&1 || break
  sleep 0.1
done
xdotool search --onlyvisible --name '^Quorvantel - Sitzung' >/dev/null 2>&1 && fail "session window still open"
echo "close: Getrennt"

# The command-line viewer's delay in the same run, for the ratio.
if [ -f "$WORK/gui-delay.log" ]; then
  test_viewer cli "$HOST_ID" "$E2E_PASSWORD" --delay --seconds 10 --timeout 60
  echo "command-line viewer $(grep '^delay:' "$WORK/cli.log" | head -n1)"
  g50=$(grep -oE 'p50=[0-9]+' "$WORK/gui-delay.log" | cut -d= -f2); g99=$(grep -oE 'p99=[0-9]+' "$WORK/gui-delay.log" | cut -d= -f2)
  c50=$(grep -m1 '^delay:' "$WORK/cli.log" | grep -oE 'p50=[0-9]+' | cut -d= -f2)
  c99=$(grep -m1 '^delay:' "$WORK/cli.log" | grep -oE 'p99=[0-9]+' | cut -d= -f2)
  if [ -n "$g50" ] && [ -n "$c50" ] && [ "$c50" -gt 0 ] && [ "$c99" -gt 0 ]; then
    echo "figure delay_ratio_p50 $(awk -v a="$g50" -v b="$c50" 'BEGIN{printf "%.2f", a / b}')"
    echo "figure delay_ratio_p99 $(awk -v a="$g99" -v b="$c99" 'BEGIN{printf "%.2f", a / b}')"
  fi
fi
echo "PASS"
