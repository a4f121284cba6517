#!/usr/bin/env bash
# Figures of remote control end to end (not run by ctest):
#  - a 100 MB file sent with "--connect ... --sendfile" through the local relay (loopback,
#    QX_NOP2P) to a headless host: MB/s from "sending file" to "FILE OK", against the relay's
#    own forwarding throughput measured by bench_relay_bench in the same run (ratio);
#  - the pointer-message-to-X-event delay on the host through a real session: the test
#    viewer posts one PointerAbs, its "script sent" line is stamped with the monotonic clock
#    as it comes out, and xev on the host's display reports the motion with the X server's
#    time (the monotonic clock in ms on Linux), over several sessions;
#  - the same delay in process from bench_control_bench (the input thread and a second X
#    client on the same display, against one X round trip).
#   QX_BIN=build/bin bench/control_e2e.sh [MEGABYTES]
# Run it inside scripts/testenv or anywhere with Xvfb; it starts and stops what it needs.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/e2e/lib/e2e.bash"
megabytes=${1:-100}
for b in bench_relay_bench bench_control_bench; do
  [ -x "${QX_BIN:-}/$b" ] || skip "benchmark $b missing in QX_BIN=${QX_BIN:-}"
done
need_tool python3 sha256sum xev stdbuf
rounds=${ROUNDS:-10}

e2e_init
start_xvfb xhost
HOST_DISPLAY=$XDISPLAY
start_server relay
start_host host "$HOST_DISPLAY"

bytes=$((megabytes * 1000 * 1000))
head -c "$bytes" /dev/urandom >"$WORK/big100.bin"
# Each output line of the viewer with the monotonic-enough wall time in front (the viewer
# polls every 200 ms, so the figure is good to about 0.2 s).
# shellcheck disable=SC2046
(cd "$WORK" && env $(instance_env viewer) QX_PASSWORD=viewer-eigenes-1 \
  timeout 150 ./quorvantel --connect "$HOST_ID" "$E2E_PASSWORD" 1 --sendfile big100.bin) 2>&1 |
  while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done >"$WORK/send.log"
grep -q ' FILE OK: ' "$WORK/send.log" || fail "the file did not arrive"
t_start=$(awk '/ sending file / { print $1; exit }' "$WORK/send.log")
t_end=$(awk '/ FILE OK: / { print $1; exit }' "$WORK/send.log")
got="$WORK/host/home/Downloads/Quorvantel/big100.bin"
for ((i = 0; i < 100; i++)); do [ -f "$got" ] && break; sleep 0.1; done
[ "$(sha256sum <"$got")" = "$(sha256sum <"$WORK/big100.bin")" ] || fail "the received file differs"
file_mbs=$(awk -v b="$bytes" -v a="$t_start" -v e="$t_end" 'BEGIN { printf "%.1f", b / 1e6 / (e - a) }')
echo "== file transfer over the relay: $megabytes MB in $(awk -v a="$t_start" -v e="$t_end" 'BEGIN { printf "%.2f", e - a }') s = $file_mbs MB/s"

echo "== relay forwarding (bench_relay_bench)"
"$QX_BIN/bench_relay_bench" --benchmark_out="$WORK/relay.json" --benchmark_out_format=json 2>&1 | sed 's/^/   /'
relay_mbs=$(python3 -c '
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"].startswith("BM_RelayForward") and b.get("run_type") == "iteration":
        print("%.1f" % (b["bytes_per_second"] / 1e6)); break' "$WORK/relay.json")
echo "== file transfer / relay forwarding: $file_mbs / $relay_mbs MB/s = $(awk -v f="$file_mbs" -v r="$relay_mbs" 'BEGIN { printf "%.2f", f / r }')"

echo "== pointer message to X event on the host through a real session ($rounds sessions)"
start_bg xev stdbuf -oL xev -display "$HOST_DISPLAY" -geometry 1920x1080+0+0 -event mouse
sleep 1
# The two clocks agree: a motion made by xdotool right after a monotonic stamp carries an X
# time a few ms later (the start of xdotool).
if command -v xdotool >/dev/null; then
  before=$(python3 -c 'import time; print(time.monotonic_ns() // 1000000)')
  DISPLAY="$HOST_DISPLAY" xdotool mousemove 77 77
  sleep 0.3
  xtime=$(awk '/^MotionNotify event/ { m = 1; next } m && /\(77,77\)/ { for (f = 1; f <= NF; f++) if ($f == "time") t = $(f + 1) } m { m = 0 } END { sub(/,/, "", t); print t }' "$WORK/xev.log")
  echo "   clock check: X time of an xdotool motion - monotonic time before it = $(( (xtime - before % 4294967296 + 4294967296) % 4294967296 )) ms"
fi
for ((i = 0; i < rounds; i++)); do
  px=$((1000 + i * 500))
  # shellcheck disable=SC2046
  env $(instance_env "pointer$i") timeout 60 "$WORK/qx-test-viewer" "$HOST_ID" "$E2E_PASSWORD" --seconds 1 \
    --send "Sleep 300; PointerAbs $px 5000" </dev/null 2>&1 |
    python3 -u -c 'import sys, time
for line in sys.stdin: print(time.monotonic_ns() // 1000000, line, end="", flush=True)' >"$WORK/pointer$i.log"
  sent=$(awk '/ script sent / { print $1; exit }' "$WORK/pointer$i.log")
  x=$((1920 * px / 10000))
  sleep 0.2
  seen=$(awk -v want="($x,540)," '/^MotionNotify event/ { m = 1; next }
    m && /time [0-9]+,/ { m = 0; for (f = 1; f <= NF; f++) if ($f == "time") t = $(f + 1); if (index($0, want)) { sub(/,/, "", t); last = t } }
    END { print last }' "$WORK/xev.log")
  [ -n "$sent" ] && [ -n "$seen" ] || { echo "   round $i: no figure (sent '$sent', seen '$seen')"; continue; }
  # X server times are milliseconds modulo 2^32.
  echo "$(( (seen - sent % 4294967296 + 4294967296) % 4294967296 ))" >>"$WORK/pointer-delays"
done
if [ -s "$WORK/pointer-delays" ]; then
  echo "   each: $(tr '\n' ' ' <"$WORK/pointer-delays")ms"
  sort -n "$WORK/pointer-delays" | awk '{ v[NR] = $1 } END { printf "   n=%d min=%d median=%d max=%d ms (1 ms resolution)\n", NR, v[1], v[int((NR + 1) / 2)], v[NR] }'
fi

echo "== pointer message to X event on the host (bench_control_bench, in process)"
DISPLAY="$HOST_DISPLAY" "$QX_BIN/bench_control_bench" --benchmark_filter='Pointer|XRoundTrip' 2>&1 | sed 's/^/   /'
