#!/usr/bin/env bash
# A command-line viewer reaches 60 pictures from a headless host whose screen keeps moving.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init

start_xvfb xvfb
start_drawer drawer "$XDISPLAY" moving
start_server relay
start_host host "$XDISPLAY"

# shellcheck disable=SC2046
env $(instance_env viewer) timeout 60 "$WORK/quorvantel" --connect "$HOST_ID" "$E2E_PASSWORD" 60 \
  >"$WORK/viewer.log" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "--connect ended with status $rc"
line=$(grep -E '^OK: [0-9]+ Frames in ' "$WORK/viewer.log") || fail "no OK line"
frames=$(awk '{ print $2 }' <<<"$line")
[ "$frames" -ge 60 ] || fail "OK line reports $frames pictures: $line"
grep -qE '^frame [0-9]+ 1920x1080$' "$WORK/viewer.log" || fail "no 1920x1080 picture reported"
grep -qE '^Transport: Relay \(0 Bilder direkt per UDP' "$WORK/viewer.log" || fail "pictures did not come over the relay"
echo "picture connect: ok ($line)"
