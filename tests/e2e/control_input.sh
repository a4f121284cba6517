#!/usr/bin/env bash
# Pointer and key messages of a viewer move the host's real pointer and type into a client
# on the host's display: the test viewer sends a script, `xdotool getmouselocation` reads the
# pointer, and xev (an ordinary X client under the pointer, which has the keyboard focus on a
# display without a window manager) records the clicks and keys it receives.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init
need_tool xdotool xev xwininfo stdbuf

start_xvfb xhost
HOST_DISPLAY=$XDISPLAY
start_server relay
start_host host "$HOST_DISPLAY"

start_bg xev stdbuf -oL xev -display "$HOST_DISPLAY" -geometry 600x600+0+0 -event keyboard -event button
for ((i = 0; i < 100; i++)); do
  DISPLAY="$HOST_DISPLAY" xwininfo -name 'Event Tester' >/dev/null 2>&1 && break
  sleep 0.1
done
DISPLAY="$HOST_DISPLAY" xwininfo -name 'Event Tester' >/dev/null 2>&1 || fail "xev's window did not appear"
# An X client reads the keyboard map when it looks up its first key, and only from then on is
# it told of changes to it. Were that first look-up the "h" below, the host could give the
# spare key its "é" between xev reading the map and asking to be told: xev would read that key
# as NoSymbol. So xev handles one key (Shift, left out of the checks below) beforehand.
DISPLAY="$HOST_DISPLAY" xdotool mousemove 100 100 key shift
wait_for_line "$WORK/xev.log" 'keysym 0xffe1, Shift_L' 10 || fail "xev did not see the Shift key"

# PointerAbs is in 1/10000 of the shared display: (1000, 2000) on 1920x1080 is (192, 216),
# inside xev's window. Then a left click and the keys h, i, A (a shifted letter) and é
# (not on the keyboard map), each pressed and released.
script='PointerAbs 1000 2000; Sleep 300; PointerButton 0 1; PointerButton 0 0; Sleep 100;'
script+=' KeyEvent 104 0 1; KeyEvent 104 0 0; KeyEvent 105 0 1; KeyEvent 105 0 0;'
script+=' KeyEvent 65 0 1; KeyEvent 65 0 0; KeyEvent 233 0 1; KeyEvent 233 0 0; Sleep 500'
# The session stays up well after the script: a character on a spare key is looked up by the
# client when it reads the event, and the spare key is reset when the session ends.
test_viewer viewer "$HOST_ID" "$E2E_PASSWORD" --seconds 10 --timeout 60 --send "$script"
[ "$VIEWER_RC" = 0 ] || fail "test viewer ended with status $VIEWER_RC"
grep -q '^script sent ' "$WORK/viewer.log" || fail "the viewer did not send its whole script"

pos=$(DISPLAY="$HOST_DISPLAY" xdotool getmouselocation 2>&1)
echo "host pointer: $pos"
case "$pos" in
  'x:192 y:216 '*) ;;
  *) fail "host pointer is at '$pos', expected x:192 y:216" ;;
esac

# Keys pressed as xev saw them, by keysym name, in order; KeyRelease blocks and the modifier
# keys the host may press around a shifted letter are left out.
wait_for_line "$WORK/xev.log" 'keysym 0xe9, eacute' 10 || fail "xev never saw é"
keys=$(awk '/^KeyPress event/ { p = 1; next } /^KeyRelease event/ { p = 0; next }
  p && /keysym 0x/ { sub(/.*keysym 0x[0-9a-f]+, /, ""); sub(/\).*/, "")
    if ($0 !~ /^(Shift|Control|Alt|Meta|Super|ISO_Level|Mode_switch)/) printf "%s ", $0; p = 0 }' "$WORK/xev.log")
echo "keys pressed on the host: $keys"
[ "$keys" = "h i A eacute " ] || fail "xev saw the key presses '$keys', expected 'h i A eacute '"
releases=$(grep -c '^KeyRelease event' "$WORK/xev.log")
presses=$(grep -c '^KeyPress event' "$WORK/xev.log")
[ "$releases" -ge "$presses" ] || fail "$presses key presses but only $releases releases"
grep -A2 '^ButtonPress event' "$WORK/xev.log" | grep -q 'button 1,' || fail "xev saw no left button press"
grep -A2 '^ButtonRelease event' "$WORK/xev.log" | grep -q 'button 1,' || fail "xev saw no left button release"
echo "input: ok"
