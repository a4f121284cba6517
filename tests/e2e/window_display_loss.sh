#!/usr/bin/env bash
# The window without a display: started with none, it ends at once with its "Error: " line and
# status 1; when its X server goes away while it runs, it ends its work and the process ends
# the same way (never lingers in the background).
. "$(dirname "$0")/lib/e2e.bash"
e2e_init

# No display at all (and no relay to reach: nothing is sent anywhere).
RELAY_URL=ws://127.0.0.1:9/qx/ws
env -u DISPLAY -u SDL_VIDEODRIVER -u WAYLAND_DISPLAY $(instance_env nodisplay) timeout 30 "$WORK/quorvantel" >"$WORK/nodisplay.log" 2>&1
rc=$?
[ "$rc" = 124 ] && fail "without a display the program did not end within 30 s"
[ "$rc" = 1 ] || fail "without a display the status was $rc, not 1"
grep -q '^Error: ' "$WORK/nodisplay.log" || fail "no \"Error: \" line without a display"
echo "no display: $(grep '^Error: ' "$WORK/nodisplay.log" | head -n1)"

# The window on a display of its own: APP, XPID, its log NAME.log.
start_window() {
  local name=$1
  start_xvfb "$name" 1280x800x24
  XPID=${PIDS[-1]}
  rm -f "$CAP"
  env $(instance_env "$name") DISPLAY="$XDISPLAY" QX_UI_CAPTURE="$CAP" "$WORK/quorvantel" >"$WORK/$name.log" 2>&1 &
  APP=$!
  PIDS+=("$APP")
  wait_for_line "$CAP" '[0-9]{3} [0-9]{3} [0-9]{3}' 20 || fail "the window did not show its number"
}
# ends_with_error NAME WHAT: the window ends within 20 s, status 1, with its "Error: " line.
ends_with_error() {
  local rc
  for _ in $(seq 200); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$APP" 2>/dev/null && fail "the program still runs 20 s after $2"
  wait "$APP"
  rc=$?
  [ "$rc" = 1 ] || fail "after $2 the status was $rc, not 1"
  grep -q '^Error: ' "$WORK/$1.log" || fail "no \"Error: \" line after $2"
  echo "$2: $(grep '^Error: ' "$WORK/$1.log" | head -n1)"
}
CAP="$WORK/capture.txt"
start_server relay

# The X server goes away under the running window.
start_window app
kill -9 "$XPID"
ends_with_error app "the X server went away"

# The server goes and the window is told to quit at the same time, as when the desktop session
# ends: the quit is read after the server is gone (the window is held still meanwhile), and the
# close must not wait for a server that no longer answers.
start_window quit
kill -STOP "$APP"
kill -9 "$XPID"
wait "$XPID" 2>/dev/null
kill -TERM "$APP"
kill -CONT "$APP"
ends_with_error quit "a quit with the X server gone"
echo "ok"
