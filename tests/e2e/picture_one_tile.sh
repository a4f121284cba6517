#!/usr/bin/env bash
# One small change on a still host screen reaches the viewer as one DeltaTiles message with
# exactly one tile (the 64x64 tile that holds the change), not as a whole picture.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init

start_xvfb xvfb
start_drawer drawer "$XDISPLAY" still
start_server relay
start_host host "$XDISPLAY"

test_viewer_bg viewer "$HOST_ID" "$E2E_PASSWORD" --seconds 40 --log-kinds
viewer=$VIEWER_PID
wait_for_line "$WORK/viewer.log" '^msg JpegFrame [0-9]+ 1920x1080' 30 || fail "no whole picture came"

# The screen is still: wait until no picture message has come for 1.5 s (bounded).
quiet=0
for ((i = 0; i < 100 && quiet < 15; i++)); do
  before=$(grep -cE '^msg (JpegFrame|DeltaTiles)' "$WORK/viewer.log")
  sleep 0.1
  after=$(grep -cE '^msg (JpegFrame|DeltaTiles)' "$WORK/viewer.log")
  if [ "$before" = "$after" ]; then quiet=$((quiet + 1)); else quiet=0; fi
done
[ "$quiet" -ge 15 ] || fail "pictures keep coming from a still screen"
sent=$(grep -cE '^msg (JpegFrame|DeltaTiles)' "$WORK/viewer.log")

kill -USR1 "$DRAWER_PID"
wait_for_line "$WORK/drawer.log" '^changed 1$' 5 || fail "drawer did not change the square"
wait_for_line "$WORK/viewer.log" '^msg DeltaTiles ' 15 || fail "the change never arrived"
sleep 1  # anything that follows the change would show up here
kill "$viewer" 2>/dev/null
wait "$viewer" 2>/dev/null

after=$(grep -E '^msg (JpegFrame|DeltaTiles)' "$WORK/viewer.log" | tail -n +$((sent + 1)))
echo "after the change: $after"
[ "$(wc -l <<<"$after")" = 1 ] || fail "expected one picture message after the change, got: $after"
[[ "$after" =~ ^msg\ DeltaTiles\ [0-9]+\ 1920x1080\ tiles=1\ at=960,512$ ]] ||
  fail "expected one tile at 960,512: $after"
echo "picture one tile: ok"
