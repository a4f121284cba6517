#!/usr/bin/env bash
# The picture a viewer receives shows what is on the host's screen: on a still screen the
# newest received picture and a screenshot of the host's display taken then differ by no
# more than JPEG noise (PSNR at least 35 dB).
. "$(dirname "$0")/lib/e2e.bash"
e2e_init
need_tool import compare

start_xvfb xvfb
start_drawer drawer "$XDISPLAY" still
start_server relay
start_host host "$XDISPLAY"

test_viewer viewer "$HOST_ID" "$E2E_PASSWORD" --seconds 2 --save "$WORK/received.png"
[ "$VIEWER_RC" = 0 ] || fail "test viewer ended with status $VIEWER_RC"
grep -qE '^saved .* 1920x1080 ' "$WORK/viewer.log" || fail "no 1920x1080 picture saved"
DISPLAY="$XDISPLAY" import -window root "$WORK/screen.png" 2>"$WORK/import.log" || fail "screenshot failed"

# compare prints "DB (normalised)" on stderr, "inf" for equal pictures; status 1 = they differ.
psnr=$(compare -metric PSNR "$WORK/received.png" "$WORK/screen.png" null: 2>&1 | awk '{ print $1 }')
echo "PSNR received vs. screen: $psnr dB"
case "$psnr" in
  inf) ;;
  '' | *[!0-9.]*) fail "compare gave no PSNR: $psnr" ;;
  *) awk -v p="$psnr" 'BEGIN { exit !(p >= 35) }' || fail "PSNR $psnr dB is below 35 dB" ;;
esac

# A picture of another screen must not pass: the drawer's change flips a 24x24 square only,
# so compare against a plain white picture instead as the check that the metric can fail.
convert -size 1920x1080 xc:white "$WORK/white.png"
low=$(compare -metric PSNR "$WORK/received.png" "$WORK/white.png" null: 2>&1 | awk '{ print $1 }')
awk -v p="$low" 'BEGIN { exit !(p < 35) }' || fail "a white picture also passes ($low dB): the check proves nothing"
echo "picture content: ok ($psnr dB)"
