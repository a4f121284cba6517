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

# The X server goes away under the running window.
start_server relay
start_xvfb gone 1280x800x24
XPID=${PIDS[-1]}
CAP="$WORK/capture.txt"
env $(instance_env app) DISPLAY="$XDISPLAY" QX_UI_CAPTURE="$CAP" "$WORK/quorvantel" >"$WORK/app.log" 2>&1 &
APP=$!
PIDS+=("$APP")
wait_for_line "$CAP" '[0-9]{3} [0-9]{3} [0-9]{3}' 20 || fail "the window did not show its number"
kill -9 "$XPID"
for _ in $(seq 200); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP" 2>/dev/null && fail "the program still runs 20 s after its X server went away"
wait "$APP"
rc=$?
[ "$rc" = 1 ] || fail "after the X server went away the status was $rc, not 1"
grep -q '^Error: ' "$WORK/app.log" || fail "no \"Error: \" line after the X server went away"
echo "display lost: $(grep '^Error: ' "$WORK/app.log" | head -n1)"

# The server goes and the window is told to quit at the same time, as when the desktop session
# ends: the quit is read after the server is gone (the window is held still meanwhile), and the
# close must not wait for a server that no longer answers.
start_xvfb quit 1280x800x24
XPID=${PIDS[-1]}
rm -f "$CAP"
env $(instance_env quit) DISPLAY="$XDISPLAY" QX_UI_CAPTURE="$CAP" "$WORK/quorvantel" >"$WORK/quit.log" 2>&1 &
APP=$!
PIDS+=("$APP")
wait_for_line "$CAP" '[0-9]{3} [0-9]{3} [0-9]{3}' 20 || fail "the window did not show its number"
kill -STOP "$APP"
kill -9 "$XPID"
wait "$XPID" 2>/dev/null
kill -TERM "$APP"
kill -CONT "$APP"
for _ in $(seq 200); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP" 2>/dev/null && fail "the program still runs 20 s after a quit that came with its X server's end"
wait "$APP"
rc=$?
[ "$rc" = 1 ] || fail "after a quit with the X server gone the status was $rc, not 1"
grep -q '^Error: ' "$WORK/quit.log" || fail "no \"Error: \" line after a quit with the X server gone"
echo "ok"
