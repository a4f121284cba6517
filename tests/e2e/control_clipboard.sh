#!/usr/bin/env bash
# Clipboard text crosses a running session both ways between two X displays: text copied on
# the viewer's display can be pasted on the host's, and text copied on the host's display
# then reaches the viewer's. Both ends poll at most every 600 ms, so 2 s is the usual time;
# the bound here is generous for a loaded machine, and the times are printed.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init
need_tool xclip

start_xvfb xhost
HOST_DISPLAY=$XDISPLAY
start_xvfb xviewer
VIEWER_DISPLAY=$XDISPLAY
start_server relay
start_host host "$HOST_DISPLAY"

# A viewer session that stays connected for the whole test; killed by the trap at the end.
DISPLAY="$VIEWER_DISPLAY" test_viewer_bg viewer "$HOST_ID" "$E2E_PASSWORD" --seconds 120 --timeout 150
wait_for_line "$WORK/viewer.log" '^connected after ' 30 || fail "the viewer did not connect"

# clip_wait DISPLAY TEXT SECONDS: waits until the display's clipboard holds exactly TEXT;
# prints the milliseconds it took.
clip_wait() {
  local display=$1 want=$2 limit=$3 start now got
  start=$(date +%s%N)
  while :; do
    got=$(DISPLAY="$display" timeout 2 xclip -o -sel clip 2>/dev/null)
    now=$(date +%s%N)
    if [ "$got" = "$want" ]; then
      echo $(((now - start) / 1000000))
      return 0
    fi
    [ $(((now - start) / 1000000000)) -ge "$limit" ] && return 1
    sleep 0.05
  done
}

# xclip -quiet stays in the foreground, owning the selection until another client takes it.
printf '%s' hallo >"$WORK/to-host.txt"
DISPLAY="$VIEWER_DISPLAY" start_bg xclip-viewer xclip -quiet -sel clip -i "$WORK/to-host.txt"
ms=$(clip_wait "$HOST_DISPLAY" hallo 15) || fail "'hallo' from the viewer's display never reached the host's clipboard"
echo "viewer -> host: ${ms} ms"

back='grüße zurück – ÄÖÜ'
printf '%s' "$back" >"$WORK/to-viewer.txt"
DISPLAY="$HOST_DISPLAY" start_bg xclip-host xclip -quiet -sel clip -i "$WORK/to-viewer.txt"
ms=$(clip_wait "$VIEWER_DISPLAY" "$back" 15) || fail "the host's text never reached the viewer's clipboard"
echo "host -> viewer: ${ms} ms"

# Neither side sends the other's text back: the host still holds its own text.
sleep 1.5
got=$(DISPLAY="$HOST_DISPLAY" timeout 2 xclip -o -sel clip 2>/dev/null)
[ "$got" = "$back" ] || fail "the host's clipboard changed to '$got' after its own text went out"
kill -0 "$VIEWER_PID" 2>/dev/null || fail "the viewer session ended during the test"
echo "clipboard: ok"
