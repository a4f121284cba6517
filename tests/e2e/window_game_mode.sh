#!/usr/bin/env bash
# Game mode moves the host's mouse: the window viewer on a display of its own connects to a
# headless host on another; "Spiel" in the session window's toolbar grabs the input, and from
# then on the session window holds the local pointer (kept inside it) and its motion moves the
# host's pointer by as much. Right Ctrl, focus moving to another window and the end of the
# session each give the pointer back. Run twice: with the X input extension's raw motion and
# with the pointer put back into the window's middle after each move (SDL's fallback where raw
# motion is missing). Prints the host pointer before and after a 120 px move.
. "$(dirname "$0")/lib/e2e.bash"
. "$(dirname "$0")/lib/window.bash"
e2e_init
need_tool xdotool xmodmap

start_xvfb xview 1920x1080x24
VIEW_DISPLAY=$XDISPLAY
start_xvfb xhost 1280x720x24
HOST_DISPLAY=$XDISPLAY
start_server relay
export DISPLAY=$VIEW_DISPLAY
rctl=$(xmodmap -pke | awk '$4 == "Control_R" { print $2; exit }')
[ -n "$rctl" ] || fail "no Control_R key on the viewer's display"

host_pointer() { DISPLAY=$HOST_DISPLAY xdotool getmouselocation | sed -E 's/^x:([0-9]+) y:([0-9]+).*/\1 \2/'; }
view_pointer() { xdotool getmouselocation | sed -E 's/^x:([0-9]+) y:([0-9]+).*/\1 \2/'; }
# until_host_moves "X Y": waits (bounded) until the host pointer is elsewhere; prints where.
until_host_moves() {
  local i now
  for ((i = 0; i < 50; i++)); do
    now=$(host_pointer)
    [ "$now" != "$1" ] && break
    sleep 0.1
  done
  echo "$now"
}
# free: a move to the screen's corner gets there; held: the pointer stays in the window that
# holds it.
pointer_state() {
  xdotool mousemove 3 3
  sleep 0.3
  if [ "$(view_pointer)" = "3 3" ]; then echo free; else echo held; fi
}
until_pointer() {  # until_pointer held|free WHAT
  local i
  for ((i = 0; i < 20; i++)); do
    [ "$(pointer_state)" = "$1" ] && return 0
  done
  fail "$2: the local pointer is not $1"
}
grab_text() { wait_for_line "$SCAP" "$1" 10 || fail "$2: the toolbar does not show '$1'"; }

# One round: a session in game mode, the 120 px move, then the three ways back.
round() {  # round NAME [ENV=VALUE...]: the viewer runs with the extra environment
  local name=$1 before after bx by ax ay i held
  shift
  start_host "host-$name" "$HOST_DISPLAY"
  CAP="$WORK/capture-$name.txt"
  SCAP="$CAP.session"
  # shellcheck disable=SC2046
  env $(instance_env "gui-$name") QX_UI_CAPTURE="$CAP" "$@" "$WORK/quorvantel" >"$WORK/gui-$name.log" 2>&1 &
  GUI=$!
  PIDS+=("$GUI")
  open_session "$CAP" "$HOST_ID" "$E2E_PASSWORD"
  wait_for_line "$SCAP" 'Trennen' 20 || fail "$name: the session window shows no toolbar"
  # Wait for the picture (the waiting text goes), then choose game mode.
  for ((i = 0; i < 100; i++)); do grep -q 'Warte auf Bild' "$SCAP" || break; sleep 0.1; done
  grep -q 'Warte auf Bild' "$SCAP" && fail "$name: no picture in the session window"
  xdotool mousemove --window "$SWID" "$SPIEL_X" 20 click 1
  grab_text 'Eingabe gegriffen' "$name: game mode"
  for ((i = 0; i < 20; i++)); do
    held=$(pointer_state)
    [ "$held" = held ] && break
  done

  # The move: raw relative motion of 120 px to the right.
  before=$(host_pointer)
  xdotool mousemove_relative 120 0
  after=$(until_host_moves "$before")
  echo "$name: host pointer before $before, after a 120 px move $after"
  read -r bx by <<<"$before"
  read -r ax ay <<<"$after"
  [ $((ax - bx)) -eq 120 ] && [ "$ay" -eq "$by" ] || fail "$name: the host pointer went from $before to $after, not 120 px right"
  # Buttons go without position: a click leaves the host pointer where it is.
  xdotool click 1
  sleep 0.3
  [ "$(host_pointer)" = "$after" ] || fail "$name: a click in game mode moved the host pointer"
  [ "$held" = held ] || fail "$name: game mode: the local pointer is not held"

  # Right Ctrl gives the pointer back; a click into the picture takes it again.
  xdotool key "$rctl"
  grab_text 'frei – ins Bild klicken' "$name: right Ctrl"
  until_pointer free "$name: right Ctrl"
  xdotool mousemove --window "$SWID" 640 400 click 1
  until_pointer held "$name: a click into the picture"

  # The focus going to the main window gives it back, and the main window does not take it.
  xdotool windowfocus "$WID"
  until_pointer free "$name: focus on the main window"
  # (No window manager raises the session window over the main window for the click.)
  xdotool windowraise "$SWID"
  xdotool mousemove --window "$SWID" 640 400 click 1
  until_pointer held "$name: a click into the picture after the focus came back"

  # The session's end (the host goes) gives it back.
  kill "$HOST_PID"
  for ((i = 0; i < 150; i++)); do
    xdotool search --onlyvisible --name '^Quorvantel - Sitzung' >/dev/null 2>&1 || break
    sleep 0.1
  done
  xdotool search --onlyvisible --name '^Quorvantel - Sitzung' >/dev/null 2>&1 && fail "$name: session window still open"
  until_pointer free "$name: the session's end"
  # ... and the main window, with the focus, does not take it over.
  xdotool windowfocus "$WID"
  sleep 0.5
  until_pointer free "$name: the main window after the session"
  kill "$GUI"
  wait "$GUI" 2>/dev/null
  echo "$name: game mode moved the host pointer; right Ctrl, focus loss and the end gave the pointer back"
}

# "Spiel" in the toolbar's row (the capture then confirms game mode).
SPIEL_X=274
round raw
round warp SDL_MOUSE_RELATIVE_MODE_WARP=1
echo "PASS"
