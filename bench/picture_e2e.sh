#!/usr/bin/env bash
# Figures of the picture path end to end (not run by ctest): a headless host on a
# 1920x1080 Xvfb display, the local relay on loopback, QX_NOP2P, and the test viewer.
#   QX_BIN=build/bin bench/picture_e2e.sh [SECONDS] [all|motion|first|limited]
# For a small moving rectangle and for full-screen motion: pictures per second and kbit/s
# (the test viewer and "--connect ID PW 300"), host CPU per picture, time from connect to
# the first picture and the picture-to-screen delay, and where a picture's time goes on the
# host (the summary the host logs when the session ends); then, with the relay limited to
# 5 Mbit/s, host and relay memory and the delay over 60 s, for full-screen motion (more than
# the link carries) and for the small rectangle (less). Run it inside scripts/testenv or anywhere with
# Xvfb; it starts and stops everything it needs.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/e2e/lib/e2e.bash"
seconds=${1:-15}
hz=$(getconf CLK_TCK)

# scenario NAME DRAWER_MODE [SERVER SWITCHES...]: one host, drawer and relay; sets up globals.
scenario() {
  local mode=$2
  shift 2
  start_xvfb xvfb
  start_drawer drawer "$XDISPLAY" "$mode"
  start_server relay "$@"
  start_host host "$XDISPLAY"
}

measure_motion() {
  local name=$1 mode=$2
  (
    e2e_init
    scenario "$name" "$mode"
    t0=$(cpu_ticks "$HOST_PID")
    test_viewer tool "$HOST_ID" "$E2E_PASSWORD" --seconds "$seconds" --delay
    t1=$(cpu_ticks "$HOST_PID")
    summary=$(grep '^summary:' "$WORK/tool.log")
    pictures=$(grep -oE '[0-9]+ picture messages' <<<"$summary" | cut -d' ' -f1)
    echo "== $name"
    grep -E '^(connected|first picture|summary|delay)' "$WORK/tool.log" | sed 's/^/   tool: /'
    wait_for_line "$WORK/host/config/capture.log" '^Bildzeiten' 10 &&
      grep '^Bildzeiten' "$WORK/host/config/capture.log" | head -n1 | sed 's/^/   host: /'
    if [ "${pictures:-0}" -gt 0 ]; then
      awk -v t=$((t1 - t0)) -v hz="$hz" -v n="$pictures" \
        'BEGIN { printf "   host CPU: %.1f s for %d pictures = %.2f ms per picture\n", t / hz, n, t * 1000 / hz / n }'
    fi
    # shellcheck disable=SC2046
    env $(instance_env cli) timeout 60 "$WORK/quorvantel" --connect "$HOST_ID" "$E2E_PASSWORD" 300 >"$WORK/cli.log" 2>&1
    grep -E '^(OK|FAIL)' "$WORK/cli.log" | sed 's/^/   --connect 300: /'
  )
}

measure_first_picture() {
  (
    e2e_init
    scenario first moving
    echo "== connect to first picture (5 runs)"
    for i in 1 2 3 4 5; do
      test_viewer "first$i" "$HOST_ID" "$E2E_PASSWORD" --frames 1
      grep -E '^(connected|first picture)' "$WORK/first$i.log" | tr '\n' ' ' | sed 's/^/   /'
      echo
      sleep 1
    done
  )
}

measure_limited() {
  local mode=$1
  (
    e2e_init
    scenario limited "$mode" --test-limit-kbps 5000
    echo "== relay limited to 5000 kbit/s, drawer mode $mode, 60 s"
    test_viewer_bg tool "$HOST_ID" "$E2E_PASSWORD" --seconds 60 --delay --timeout 120
    tool=$VIEWER_PID
    wait_for_line "$WORK/tool.log" '^first picture' 30 || fail "no first picture"
    host="   host RSS (MB) every 5 s:"
    relay="   relay RSS (MB) every 5 s:"
    for ((i = 0; i <= 12; i++)); do
      host+=" $(awk -v k="$(rss_kb "$HOST_PID")" 'BEGIN { printf "%.0f", k / 1024 }')"
      relay+=" $(awk -v k="$(rss_kb "$SERVER_PID")" 'BEGIN { printf "%.0f", k / 1024 }')"
      sleep 5
    done
    echo "$host"
    echo "$relay"
    wait "$tool"
    grep -E "^(summary|delay)" "$WORK/tool.log" | sed 's/^/   tool: /'
  )
}

what=${2:-all}
if [ "$what" = all ] || [ "$what" = motion ]; then
  measure_motion "small moving rectangle" moving
  measure_motion "full-screen motion" full
fi
if [ "$what" = all ] || [ "$what" = first ]; then measure_first_picture; fi
if [ "$what" = all ] || [ "$what" = limited ]; then
  measure_limited full
  measure_limited moving
fi
