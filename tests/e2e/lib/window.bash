# Helpers of the window end-to-end tests that drive the main window by clicks (sourced after
# e2e.bash). The sourcing script sets ENVS (the instance environment) and CAP (the file the
# window writes its captured text to); run_app sets APP and WID.
#
#   run_app N               starts the window (output in guiN.log), waits for the own number
#   close_app               closes it as a window manager would; status 0 expected
#   click X Y               one click at window coordinates, then the pointer leaves
#   until_shown X Y REGEX   clicks until the captured text matches (three tries)
#   type_field X Y TEXT REGEX  replaces a field's text until the capture matches ("!" inverts)
#   A second or third try prints "RETRY: ..." (the test report lists the test as retried).
#   sidebar_y I / tab_y I   positions of the sidebar items and settings tabs
#   shot NAME               a screenshot of the display
#   connect_from_start_page WID NUMBER PASSWORD  types both into the Start page, clicks "Verbinden"
#                           (its screen position stays in CONNECT_X, CONNECT_Y)
# shellcheck disable=SC2034
run_app() {
  rm -f "$CAP"  # the capture of an earlier run must not count
  # shellcheck disable=SC2086
  env $ENVS QX_UI_CAPTURE="$CAP" "$WORK/quorvantel" >"$WORK/gui$1.log" 2>&1 &
  APP=$!
  PIDS+=("$APP")
  wait_for_line "$CAP" '[0-9]{3} [0-9]{3} [0-9]{3}' 30 || fail "the window shows no own number"
  WID=$(xdotool search --sync --onlyvisible --name '^Quorvantel$' | head -n1)
  [ -n "$WID" ] || fail "main window not found"
  xdotool windowfocus --sync "$WID" 2>/dev/null || true
}
close_app() {
  "$QX_BIN/qx-test-wmclose" "$WID" || fail "close message not sent"
  for _ in $(seq 100); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$APP" 2>/dev/null && fail "process still running after the window closed"
  wait "$APP" || fail "exit status $?"
}
# click X Y: one click at window coordinates; the pointer then leaves for an empty spot.
click() {
  xdotool mousemove --window "$WID" "$1" "$2" click 1
  xdotool mousemove --window "$WID" 700 650
  sleep 0.3
}
# retried WHAT TRY: a try after the first says so where the test report reads it.
retried() {
  [ "$2" -gt 1 ] && echo "RETRY: $1: try $2, the window did not react to the one before"
  return 0
}
# until_shown X Y PATTERN: clicks until the captured text matches (a click that arrives
# before the window takes input, or while it settles, is repeated).
until_shown() {
  local try
  for try in 1 2 3; do
    retried "click at $1,$2 until /$3/" "$try"
    click "$1" "$2"
    wait_for_line "$CAP" "$3" 4 && return 0
  done
  return 1
}
# window_named PATTERN: prints the first visible window whose name matches PATTERN, waiting up
# to 20 s for it; status 1 when none appears.
window_named() {
  local i wid
  for ((i = 0; i < 200; i++)); do
    wid=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
    [ -n "$wid" ] && { echo "$wid"; return 0; }
    sleep 0.1
  done
  return 1
}
# type_field X Y TEXT PATTERN: clicks the field and replaces its content with TEXT until the
# captured text matches PATTERN (a leading "!" waits for PATTERN to go away instead).
type_field() {
  local try i
  for try in 1 2 3; do
    retried "typing into the field at $1,$2 until /$4/" "$try"
    click "$1" "$2"
    xdotool key ctrl+a
    xdotool type --delay 30 "$3"
    if [ "${4:0:1}" = "!" ]; then
      for ((i = 0; i < 30; i++)); do
        grep -qE -- "${4:1}" "$CAP" || return 0
        sleep 0.1
      done
    else
      wait_for_line "$CAP" "$4" 3 && return 0
    fi
  done
  return 1
}
sidebar_y() { echo $((54 + 17 + $1 * 38)); }
tab_y() { echo $((73 + $1 * 36)); }
shot() { import -window root "$WORK/$1.png" || fail "screenshot failed"; }
# connect_from_start_page WID NUMBER PASSWORD: focuses the page (a click on its empty lower
# left), Tabs into the partner field and types the number, Tabs into the password field and
# types the password, then clicks "Verbinden", the accent-coloured button in the right half.
connect_from_start_page() {
  local wid=$1 number=$2 password=$3 X Y WIDTH HEIGHT SCREEN WINDOW left top first
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove --window "$wid" 200 650 click 1
  sleep 0.3
  xdotool key --window "$wid" Tab
  sleep 0.2
  xdotool type --delay 40 "$number"
  sleep 0.2
  xdotool key --window "$wid" Tab
  sleep 0.2
  xdotool type --delay 40 "$password"
  sleep 0.3
  import -window root "$WORK/start.png" || fail "screenshot failed"
  left=$((X + WIDTH / 2)); top=$((Y + 48))
  first=$(convert "$WORK/start.png" -crop "$((WIDTH / 2))x$((HEIGHT - 48))+$left+$top" +repage txt:- |
    grep -m1 -i '#2F86FF' | cut -d: -f1)
  [ -n "$first" ] || fail "no connect button found"
  CONNECT_X=$((left + ${first%,*} + 12)); CONNECT_Y=$((top + ${first#*,} + 14))
  xdotool mousemove "$CONNECT_X" "$CONNECT_Y" click 1
}
# open_session CAP NUMBER PASSWORD: waits until the started window shows its own number (CAP is
# its capture file), connects from its start page and waits for the session window. Sets WID
# (main window) and SWID (session window).
open_session() {
  local cap=$1 number=$2 password=$3 grouped
  wait_for_line "$cap" '[0-9]{3} [0-9]{3} [0-9]{3}' 30 || fail "the window shows no own number"
  WID=$(xdotool search --sync --onlyvisible --name '^Quorvantel$' | head -n1)
  [ -n "$WID" ] || fail "main window not found"
  connect_from_start_page "$WID" "$number" "$password"
  grouped=$(echo "$number" | sed -E 's/^([0-9]*)([0-9]{3})([0-9]{3})([0-9]{3})$/\1 \2 \3 \4/; s/^ //')
  SWID=$(window_named "^Quorvantel - Sitzung - $grouped\$") || fail "no session window 'Quorvantel - Sitzung - $grouped'"
}
# join_from_meet_page ROOM PASSWORD: types the room and password into the Meet page's join card,
# presses "Beitreten", waits for the pre-join screen (MWID, MX, MY set) and presses
# "Jetzt beitreten" at the end of the scrolled card. MCAP is the meeting window's capture.
join_from_meet_page() {
  until_shown 28 "$(sidebar_y 2)" 'Einem Meeting beitreten' || fail "Meet page not shown"
  type_field 650 123 "$1" "\\{ $1 \\}" || fail "meeting number not typed"
  click 650 182
  xdotool key ctrl+a
  xdotool type --delay 30 "$2"
  rm -f "$MCAP"
  click 627 256
  wait_for_line "$MCAP" 'Bereit zum Beitreten' 15 || fail "the meeting window shows no pre-join screen"
  MWID=$(xdotool search --sync --onlyvisible --name '^Quorvantel Meet$' | head -n1)
  [ -n "$MWID" ] || fail "meeting window not found"
  eval "$(xdotool getwindowgeometry --shell "$MWID" | sed 's/^X=/MX=/; s/^Y=/MY=/' | grep -E '^M[XY]=')"
  press_join
}
# press_join: scrolls the pre-join card to its end and presses "Jetzt beitreten".
press_join() {
  xdotool mousemove --window "$MWID" 460 300
  for _ in 1 2 3 4 5 6; do xdotool click 5; sleep 0.05; done
  sleep 0.5
  xdotool mousemove --window "$MWID" 350 527 click 1
  xdotool mousemove --window "$MWID" 460 200
}
