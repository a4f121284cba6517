#!/usr/bin/env bash
# The capture and coding reports of the command line next to the benchmarks of the same
# steps (not run by ctest): "--captest", "--videotest" and "--deltatest" on a 1920x1080 Xvfb
# display with the test drawer's moving picture, each run RUNS times, then bench_capture_bench,
# bench_convert_bench, bench_encoder_bench and bench_h264_bench on the same display.
#   QX_BIN=build/bin bench/diagnostics_figures.sh [RUNS] [COUNT]
# Run it inside scripts/testenv; it starts and stops its own display and drawer.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/e2e/lib/e2e.bash"
runs=${1:-3}
count=${2:-60}
e2e_init
start_xvfb screen
start_drawer drawer "$XDISPLAY" moving
mkdir -p "$WORK/config" "$WORK/home"
report() {
  env HOME="$WORK/home" QX_CONFIG="$WORK/config" QX_RELAY=ws://127.0.0.1:9/qx/ws DISPLAY="$XDISPLAY" \
    timeout 300 "$WORK/quorvantel" "$@"
}
for ((r = 1; r <= runs; r++)); do
  echo "### run $r"
  report --captest | grep -E 'Frames'
  report --videotest "$count" | grep -E '^(==|[0-9]+ Frames|H\.264|JPEG)'
  report --deltatest "$count"
done
echo "### benchmarks"
for b in capture_bench convert_bench encoder_bench h264_bench; do
  DISPLAY="$XDISPLAY" "$QX_BIN/bench_$b" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_filter='Capture$|RawXShm|rgb_to_nv12$|rgba_to_rgb_scaled$|DeltaFivePercent|EncodeFullFrame|vt_encode_frame' 2>/dev/null |
    grep -E '_median|^[A-Za-z]+ ' || true
done
