#!/usr/bin/env bash
# "--inputtest" against a headless host on its own X display: the script ends with its OK line,
# and the host's pointer and clipboard show the script's effects.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init
need_tool xdotool xclip

start_xvfb xhost
HOST_DISPLAY=$XDISPLAY
start_xvfb xviewer
VIEWER_DISPLAY=$XDISPLAY
start_server relay
start_host host "$HOST_DISPLAY"

# shellcheck disable=SC2046
# The viewer's clipboard service watches a display of its own, never one other tests use.
env $(instance_env viewer) DISPLAY="$VIEWER_DISPLAY" timeout 90 "$WORK/quorvantel" --inputtest "$HOST_ID" "$E2E_PASSWORD" >"$WORK/viewer.log" 2>&1
rc=$?
cat "$WORK/viewer.log"
[ "$rc" = 0 ] || fail "inputtest ended with status $rc"
grep -qE '^verbunden nach [0-9]+ ms$' "$WORK/viewer.log" || fail "no connect line"
grep -qE '^\[ *[0-9]+ ms\] Strg DOWN \(bleibt absichtlich haengen\)$' "$WORK/viewer.log" || fail "step lines missing"
grep -qE '^OK: inputtest durch, Remote 1920x1080, ' "$WORK/viewer.log" || fail "no OK line"

clip=$(grep -oE 'Zwischenablage -> QX-CLIP-[0-9]+' "$WORK/viewer.log" | cut -d' ' -f3)
got=$(DISPLAY="$HOST_DISPLAY" timeout 5 xclip -o -selection clipboard 2>/dev/null)
[ "$got" = "$clip" ] || fail "host clipboard holds '$got', expected '$clip'"

# 2500/2500 of 1920x1080 is (480, 270); then +300 and +240 relative in game mode.
pos=$(DISPLAY="$HOST_DISPLAY" xdotool getmouselocation 2>&1)
echo "host pointer: $pos"
case "$pos" in
  'x:780 y:510 '*) ;;
  *) fail "host pointer is at '$pos', expected x:780 y:510" ;;
esac

echo "inputtest: ok"
