#!/usr/bin/env bash
# Typing through a real session arrives as typed, whatever the two keyboard layouts: the
# window viewer on a display of its own, the headless host on another, each with its layout
# set by setxkbmap (US/US, German/German, US viewer to German host and the reverse). xdotool
# types a fixed text into the session window (upper case, shifted and AltGr symbols,
# umlauts, sharp s, dead keys, space, Return, Tab, Backspace); a window on the host display
# writes what its key presses type (qx-test-keylog) and the test compares.
. "$(dirname "$0")/lib/e2e.bash"
. "$(dirname "$0")/lib/window.bash"
e2e_init
need_tool xdotool setxkbmap xmodmap import convert
[ -x "$QX_BIN/qx-test-keylog" ] || skip "qx-test-keylog missing"
[ -d /usr/share/X11/xkb/symbols ] || skip "xkb-data is not installed"
cp "$QX_BIN/qx-test-keylog" "$WORK/"

start_xvfb xview 1280x800x24
VIEW_DISPLAY=$XDISPLAY
start_xvfb xhost 1280x720x24
HOST_DISPLAY=$XDISPLAY
start_server relay
start_host host "$HOST_DISPLAY"
echo "host number: $HOST_ID"

DISPLAY="$HOST_DISPLAY" start_bg keylog "$WORK/qx-test-keylog"
wait_for_line "$WORK/keylog.log" '^ready$' 10 || fail "the key log window did not start"

# The window viewer; a UTF-8 locale so that its input method composes dead keys.
export DISPLAY=$VIEW_DISPLAY
CAP="$WORK/capture.txt"
# shellcheck disable=SC2046
env $(instance_env gui) LC_ALL=C.UTF-8 QX_UI_CAPTURE="$CAP" "$WORK/quorvantel" >"$WORK/gui.log" 2>&1 &
PIDS+=("$!")
open_session "$CAP" "$HOST_ID" "$E2E_PASSWORD"
# Wait for the picture: the key log's white window in the middle of the session window's
# picture area.
for ((i = 0; i < 100; i++)); do
  import -window root "$WORK/session.png" 2>/dev/null &&
    [ "$(convert "$WORK/session.png" -format '%[fx:int(255*p{150,300}.r)]' info: 2>/dev/null)" -gt 200 ] && break
  sleep 0.2
done
# A click into the picture (over the key log window on the host) gives the session window the
# keyboard.
xdotool mousemove --window "$SWID" 150 300 click 1
sleep 0.5

TEXT='Hallo Welt AB!?: äöüß< @€{}[]\~| '
# Then: ^ and e, ´ and a, ^ and space, Return, Tab, x and Backspace.
WANT="${TEXT}êá^\\n\\t"

round() {  # round VIEWER_LAYOUT HOST_LAYOUT: types the text, prints what the host got
  local vl=$1 hl=$2 cleared got
  setxkbmap -display "$VIEW_DISPLAY" "$vl" || fail "setxkbmap $vl"
  setxkbmap -display "$HOST_DISPLAY" "$hl" || fail "setxkbmap $hl"
  setxkbmap -display "$VIEW_DISPLAY" -query | grep -q "layout: *$vl\$" || fail "viewer layout is not $vl"
  setxkbmap -display "$HOST_DISPLAY" -query | grep -q "layout: *$hl\$" || fail "host layout is not $hl"
  sleep 0.5
  cleared=$(grep -c '^cleared$' "$WORK/keylog.log")
  xdotool key F12
  for ((i = 0; i < 50; i++)); do
    [ "$(grep -c '^cleared$' "$WORK/keylog.log")" -gt "$cleared" ] && break
    sleep 0.1
  done
  [ "$(grep -c '^cleared$' "$WORK/keylog.log")" -gt "$cleared" ] || fail "$vl->$hl: F12 never reached the host"
  local mark
  mark=$(wc -l <"$WORK/keylog.log")
  xdotool type --delay 60 "$TEXT"
  xdotool key --delay 80 dead_circumflex e dead_acute a dead_circumflex space Return Tab x BackSpace
  # The BackSpace is the last key: what was typed once it has come.
  for ((i = 0; i < 100; i++)); do
    tail -n +"$((mark + 1))" "$WORK/keylog.log" | grep -q '^press BackSpace ' && break
    sleep 0.1
  done
  got=$(tail -n +"$((mark + 1))" "$WORK/keylog.log" | grep '^press ' | tail -n1 | sed -E 's/^press [^ ]+ 0x[0-9a-f]+ typed //')
  echo "$vl -> $hl: got  '$got'"
  [ "$got" = "$WANT" ] || { echo "$vl -> $hl: want '$WANT'"; return 1; }
}

failed=()
for pair in "us us" "de de" "us de" "de us"; do
  # shellcheck disable=SC2086
  round $pair || failed+=("${pair/ /->}")
done
[ ${#failed[@]} -eq 0 ] || fail "typed text did not arrive as typed: ${failed[*]}"
echo "typing: every layout pair arrived as typed"

# Right Ctrl is the window's own key (it hands the input back here): it never reaches the host.
# (By its keycode: "xdotool key Control_R" holds the left Control around it as its modifier.)
rctl=$(xmodmap -pke | awk '$4 == "Control_R" { print $2; exit }')
[ -n "$rctl" ] || fail "no Control_R key on the viewer's display"
mark=$(wc -l <"$WORK/keylog.log")
xdotool key "$rctl"
sleep 0.3
xdotool mousemove --window "$SWID" 150 300 click 1
sleep 0.3
xdotool key z
wait_for_line "$WORK/keylog.log" '^press z ' 10 || fail "z after right Ctrl never reached the host"
tail -n +"$((mark + 1))" "$WORK/keylog.log" | grep -q '^press Control_' && fail "right Ctrl reached the host"
echo "right Ctrl: stayed in the window"
