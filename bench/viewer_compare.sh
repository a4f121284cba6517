#!/usr/bin/env bash
# The session window side by side with TigerVNC (not run by ctest). One host display of
# 1280x720 with the test drawer at 60 pictures a second and its stamp; our headless host behind
# the local relay and TigerVNC's scraping server on the same display; our window and TigerVNC's
# viewer each full screen on an Xvfb display of its own (1920x1080). For each scene (a small
# square moving, the whole screen moving) and round, each viewer is measured alone for SECONDS
# (the other one is paused): pictures per second and delay from drawing to the viewer's screen
# (read back from the stamp), viewer and host CPU in cores. Prints every round, the medians and
# the ratios ours / TigerVNC. Loopback only: run it inside scripts/testenv.
#   QX_BIN=build/bin bench/viewer_compare.sh [SECONDS] [ROUNDS]
# Needs: apt-get install tigervnc-scraping-server tigervnc-viewer xdotool imagemagick
# QX_BENCH_SCENES="full" measures one scene only; QX_BENCH_PERF=PREFIX profiles our window.
# QX_BENCH_WHOLE_FRAMES=1 runs our window with whole frames only (the old drawing), to compare.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/e2e/lib/e2e.bash"
. "$here/../tests/e2e/lib/window.bash"
seconds=${1:-10}
rounds=${2:-3}
hz=$(getconf CLK_TCK)
e2e_init
need_tool xdotool import convert X0tigervnc xtigervncviewer
[ -x "$QX_BIN/qx-test-screen-stamp" ] || skip "qx-test-screen-stamp missing"

start_xvfb xhost 1280x720x24
HOST_DISPLAY=$XDISPLAY
start_xvfb xours
OURS_DISPLAY=$XDISPLAY
start_xvfb xtiger
TIGER_DISPLAY=$XDISPLAY
start_server relay
start_host host "$HOST_DISPLAY"
start_drawer drawer "$HOST_DISPLAY" moving --fps 60

# Our window: connect from the Start page (number and password typed, "Verbinden" clicked).
CAP="$WORK/capture.txt"
extra=()
[ -n "${QX_BENCH_WHOLE_FRAMES:-}" ] && extra+=(QX_UI_WHOLE_FRAMES=1)
# shellcheck disable=SC2046
env $(instance_env gui) DISPLAY="$OURS_DISPLAY" QX_UI_CAPTURE="$CAP" QX_UI_STATS="$WORK/ui-stats.txt" "${extra[@]}" \
  "$WORK/quorvantel" >"$WORK/gui.log" 2>&1 &
GUI=$!
PIDS+=("$GUI")
export DISPLAY=$OURS_DISPLAY
wait_for_line "$CAP" '[0-9]{3} [0-9]{3} [0-9]{3}' 30 || fail "the window shows no own number"
WID=$(xdotool search --sync --onlyvisible --name '^Quorvantel$' | head -n1)
connect_from_start_page "$WID" "$HOST_ID" "$E2E_PASSWORD"
SWID=$(window_named '^Quorvantel - Sitzung') || fail "no session window"
sleep 2
xdotool key --window "$SWID" F11
sleep 1
# Out of the way: the pointer would otherwise sit over the picture.
xdotool mousemove 1900 1070

# TigerVNC's scraping server on the host display, loopback only, no authentication.
port=$((20000 + RANDOM % 20000))
start_bg vncserver X0tigervnc -display "$HOST_DISPLAY" -rfbport "$port" -localhost=1 -SecurityTypes None
VNC_SERVER=$BG_PID
sleep 1

# One measurement: "fps p50 p99 viewer_cores host_cores".
measure() {
  local display=$1 viewer=$2 host=$3 rect=$4 out=$5
  local v0 h0 v1 h1 t0 t1
  v0=$(cpu_ticks "$viewer"); h0=$(cpu_ticks "$host"); t0=$(date +%s.%N)
  # shellcheck disable=SC2086
  "$QX_BIN/qx-test-screen-stamp" --display "$display" --rect $rect --screen 320 180 --seconds "$seconds" >"$out" 2>&1
  v1=$(cpu_ticks "$viewer"); h1=$(cpu_ticks "$host"); t1=$(date +%s.%N)
  awk -v n="$(grep -oE 'n=[0-9]+' "$out" | cut -d= -f2)" -v s="$seconds" \
    -v p50="$(grep -oE 'p50=[0-9]+' "$out" | cut -d= -f2)" -v p99="$(grep -oE 'p99=[0-9]+' "$out" | cut -d= -f2)" \
    -v vc=$((v1 - v0)) -v hc=$((h1 - h0)) -v hz="$hz" -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b - a}')" \
    'BEGIN { printf "%.1f %s %s %.2f %.2f\n", n / s, p50 == "" ? "nan" : p50, p99 == "" ? "nan" : p99, vc / hz / t, hc / hz / t }'
}

# TigerVNC's full-screen viewer does not scale: the host's 1280x720 lie centred on its screen,
# so the host's top-left 320x180 (with the stamp) start at (320, 180).
tiger_rect="320 180 320 180"
results="$WORK/results.txt"
: >"$results"
scenes=${QX_BENCH_SCENES:-moving full}
for ((round = 1; round <= rounds; round++)); do
  for scene in $scenes; do
    kill "$DRAWER_PID" 2>/dev/null; wait "$DRAWER_PID" 2>/dev/null
    start_drawer drawer "$HOST_DISPLAY" "$scene" --fps 60
    sleep 2
    if [ -n "${QX_BENCH_PERF:-}" ]; then  # a profile of our window meanwhile (perf report -i ...)
      perf record -q -F 499 -g -p "$GUI" -o "$QX_BENCH_PERF-$scene.data" -- sleep "$seconds" >/dev/null 2>&1 &
      PERF=$!
    fi
    line=$(measure "$OURS_DISPLAY" "$GUI" "$HOST_PID" "0 0 480 270" "$WORK/ours-$scene-$round.log")
    [ -n "${QX_BENCH_PERF:-}" ] && wait "$PERF" 2>/dev/null
    echo "$scene ours $line" | tee -a "$results"
    kill -STOP "$GUI"
    DISPLAY=$TIGER_DISPLAY xtigervncviewer -FullScreen -SecurityTypes None -RemoteResize=0 "127.0.0.1::$port" \
      >"$WORK/tiger-$scene-$round.viewer.log" 2>&1 &
    TIGER=$!
    PIDS+=("$TIGER")
    sleep 3
    line=$(measure "$TIGER_DISPLAY" "$TIGER" "$VNC_SERVER" "$tiger_rect" "$WORK/tiger-$scene-$round.log")
    echo "$scene tigervnc $line" | tee -a "$results"
    kill "$TIGER" 2>/dev/null; wait "$TIGER" 2>/dev/null
    kill -CONT "$GUI"
    sleep 2
  done
done

echo
echo "scene    viewer     pictures/s  delay p50 / p99 (ms)  viewer cores  host cores   (medians; ranges over $rounds rounds)"
for scene in $scenes; do
  for who in ours tigervnc; do
    awk -v s="$scene" -v w="$who" '$1 == s && $2 == w' "$results" | awk -v s="$scene" -v w="$who" '
      { for (i = 3; i <= 7; i++) v[i, NR] = $i; n = NR }
      function med(i,   a, k, j, t) { for (k = 1; k <= n; k++) a[k] = v[i, k]; for (k = 1; k <= n; k++) for (j = k + 1; j <= n; j++) if (a[j] < a[k]) { t = a[k]; a[k] = a[j]; a[j] = t }; return a[int((n + 1) / 2)] }
      function lo(i,   k, m) { m = v[i, 1]; for (k = 2; k <= n; k++) if (v[i, k] < m) m = v[i, k]; return m }
      function hi(i,   k, m) { m = v[i, 1]; for (k = 2; k <= n; k++) if (v[i, k] > m) m = v[i, k]; return m }
      END { printf "%-8s %-10s %5.1f (%s-%s)  %s-%s / %s-%s          %.2f (%.2f-%.2f)   %.2f (%.2f-%.2f)\n", s, w, med(3), lo(3), hi(3), lo(4), hi(4), lo(5), hi(5), med(6), lo(6), hi(6), med(7), lo(7), hi(7) }'
  done
  awk -v s="$scene" '$1 == s' "$results" | awk -v s="$scene" '
    $2 == "ours" { of[++a] = $3; od[a] = $4; oc[a] = $6 } $2 == "tigervnc" { tf[++b] = $3; td[b] = $4; tc[b] = $6 }
    function med(x, n,   k, j, t) { for (k = 1; k <= n; k++) for (j = k + 1; j <= n; j++) if (x[j] < x[k]) { t = x[k]; x[k] = x[j]; x[j] = t }; return x[int((n + 1) / 2)] }
    END { f1 = med(of, a); f2 = med(tf, b); d1 = med(od, a); d2 = med(td, b); c1 = med(oc, a); c2 = med(tc, b)
          printf "%-8s ratio ours/TigerVNC: pictures/s %.2f, delay p50 %.2f (goal <= 1.2), viewer CPU %.2f (goal <= 3)\n", s, f1 / f2, (d2 > 0 ? d1 / d2 : 0), (c2 > 0 ? c1 / c2 : 0) }'
done
# Closing the main window ends the program, which writes its statistics.
DISPLAY=$OURS_DISPLAY "$QX_BIN/qx-test-wmclose" "$WID" >/dev/null 2>&1
for ((i = 0; i < 100; i++)); do kill -0 "$GUI" 2>/dev/null || break; sleep 0.1; done
echo
echo "our window's per-picture statistics (QX_UI_STATS):"
cat "$WORK/ui-stats.txt" 2>/dev/null || true
