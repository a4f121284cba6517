#!/usr/bin/env bash
# CPU of the meeting window (not run by ctest). The window joins a room of the local server
# from the Meet page, with the synthetic camera, on the test display (software OpenGL), and is
# measured (utime + stime of its process over SECONDS) in four states:
#   alone_camera_on    alone in the meeting with the own camera on
#   alone_camera_off   the same with the camera off                 goal <= 3 % of a core
#   two_cameras        two command-line participants send camera pictures (--meetkamera); a
#                      command-line participant (--meetempfang) receives and decodes the same
#                      streams without drawing and is measured over the same seconds
#                                                                   goal <= 2 x receiver + 10 %
#   after_leaving      after "Verlassen" (the meeting window closed)  goal <= 2 %
# With QX_BENCH_BEFORE=DIR (a folder holding an older quorvantel) the same runs with that
# binary first, so both columns come from one run on this machine. QX_BENCH_PERF=PREFIX profiles
# the window in each state. Loopback only: run it inside scripts/testenv.
#   QX_BIN=build/bin bench/meet_window_cpu.sh [SECONDS]
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/e2e/lib/e2e.bash"
. "$here/../tests/e2e/lib/meet.bash"
. "$here/../tests/e2e/lib/window.bash"
seconds=${1:-10}
hz=$(getconf CLK_TCK)
e2e_init
need_tool xdotool
[ -n "${DISPLAY:-}" ] || skip "no display"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"

start_meet_server srv 500:geheim 600:geheim

# threads PID: "name ticks" per thread of the process.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    [ -r "$t/stat" ] || continue
    echo "$(tr ' ' '_' <"$t/comm") $(sed 's/.*) //' "$t/stat" | awk '{print $12 + $13}')"
  done
}

# percent STATE PID...: CPU of the processes over the same SECONDS, in percent of a core, one
# each; the first one's threads by name go to $WORK/$LABEL-threads.txt.
percent() {
  local state=$1 before=() after=() p i t0 t1
  shift
  t0=$(threads "$1")
  for p in "$@"; do before+=("$(cpu_ticks "$p")"); done
  if [ -n "${QX_BENCH_PERF:-}" ]; then
    perf record -q -F 999 -g -p "$1" -o "$QX_BENCH_PERF-$LABEL-$state.data" -- sleep "$seconds" >/dev/null 2>&1
  else
    sleep "$seconds"
  fi
  for p in "$@"; do after+=("$(cpu_ticks "$p")"); done
  t1=$(threads "$1")
  awk -v hz="$hz" -v s="$seconds" -v state="$state" 'NR == FNR { b[$1] += $2; next } { a[$1] += $2 }
    END { for (k in a) { d = a[k] - b[k]; if (d > 0) printf "%-18s %-16s %5.1f\n", state, k, 100 * d / hz / s } }' \
    <(echo "$t0") <(echo "$t1") | sort -k3 -rn >>"$WORK/$LABEL-threads.txt"
  for i in "${!before[@]}"; do
    awk -v d=$((after[i] - before[i])) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.1f ", 100 * d / hz / s }'
  done
  echo
}

# run_window LABEL BINARY ROOM: the four states for one binary; figures go to LABEL.txt.
run_window() {
  local label=$1 binary=$2 room=$3 out="$WORK/$1.txt" cam_x kam1 kam2 empf pair
  LABEL=$label
  cp "$binary" "$WORK/quorvantel"
  CAP="$WORK/$label-capture.txt"
  MCAP="$CAP.meet"
  ENVS="$(meet_env "$label") QX_SYNTHETIC_CAMERA=1 QX_UI_STATS=$WORK/$label-stats.txt"
  run_app "$label"
  join_from_meet_page "$room" geheim
  wait_for_line "$MCAP" 'Verlassen' 15 || { cat "$MCAP"; fail "$label: no meeting view"; }
  sleep 3  # the camera starts 600 ms after the join
  echo "alone_camera_on $(percent alone_camera_on "$APP")" >>"$out"
  # The camera button of the controls row (the host's row has two buttons more).
  cam_x=217
  grep -q 'Alle stumm' "$MCAP" && cam_x=130
  xdotool mousemove --window "$MWID" "$cam_x" 560 click 1
  xdotool mousemove 5 5
  sleep 2
  echo "alone_camera_off $(percent alone_camera_off "$APP")" >>"$out"

  QX_SYNTHETIC_CAMERA=1 meet_bg "$label-kam1" --meetkamera "$room" geheim Kamera1 $((seconds * 3 + 30))
  kam1=$MEET_PID
  QX_SYNTHETIC_CAMERA=1 meet_bg "$label-kam2" --meetkamera "$room" geheim Kamera2 $((seconds * 3 + 30))
  kam2=$MEET_PID
  meet_bg "$label-empf" --meetempfang "$room" geheim Empfang $((seconds * 3 + 30))
  empf=$MEET_PID
  wait_for_line "$MCAP" '4 Teilnehmer' 20 || { cat "$MCAP"; fail "$label: the participants are not counted"; }
  sleep 4  # key frames, decoders and tiles settle
  pair=$(percent two_cameras "$APP" "$empf")
  echo "two_cameras ${pair%% *}" >>"$out"
  echo "receiver $(echo "$pair" | awk '{print $2}')" >>"$out"
  kill "$kam1" "$kam2" "$empf" 2>/dev/null
  wait "$kam1" "$kam2" "$empf" 2>/dev/null
  wait_for_line "$MCAP" '1 Teilnehmer' 15 || { cat "$MCAP"; fail "$label: the participants are still counted"; }

  # Leaving closes the meeting window; the program (its main window) is measured on.
  # "Verlassen" is the row's last button (as host, "Beenden" before it asks first).
  local leave_x=784
  grep -q 'Alle stumm' "$MCAP" && leave_x=869
  xdotool mousemove --window "$MWID" "$leave_x" 560 click 1
  xdotool mousemove 5 5
  local i
  for ((i = 0; i < 50; i++)); do
    xdotool search --onlyvisible --name '^Quorvantel Meet$' >/dev/null 2>&1 || break
    sleep 0.1
  done
  xdotool search --onlyvisible --name '^Quorvantel Meet$' >/dev/null 2>&1 && { cat "$MCAP"; fail "$label: leaving did not close the meeting window"; }
  sleep 2
  echo "after_leaving $(percent after_leaving "$APP")" >>"$out"
  close_app
}

labels=()
if [ -n "${QX_BENCH_BEFORE:-}" ]; then
  [ -x "$QX_BENCH_BEFORE/quorvantel" ] || fail "no quorvantel in QX_BENCH_BEFORE=$QX_BENCH_BEFORE"
  run_window before "$QX_BENCH_BEFORE/quorvantel" 500
  labels+=(before)
fi
run_window after "$QX_BIN/quorvantel" 600
labels+=(after)

value() { awk -v k="$2" '$1 == k { print $2 }' "$WORK/$1.txt"; }
printf '%-18s' "state"
for l in "${labels[@]}"; do printf '%14s' "$l %"; done
printf '   goal\n'
for k in alone_camera_on alone_camera_off two_cameras receiver after_leaving; do
  printf '%-18s' "$k"
  for l in "${labels[@]}"; do printf '%14s' "$(value "$l" "$k")"; done
  case $k in
    alone_camera_off) printf '   <= 3\n' ;;
    two_cameras) printf '   <= %s (2 x receiver + 10)\n' "$(awk -v r="$(value after receiver)" 'BEGIN { printf "%.1f", 2 * r + 10 }')" ;;
    after_leaving) printf '   <= 2\n' ;;
    *) printf '\n' ;;
  esac
done
for l in "${labels[@]}"; do
  echo "--- $l: window statistics"
  grep -E '^(frames_drawn|partial_frames|frame_ms|polls|pictures|picture_(upload|draw|present|total)|session_partial)' "$WORK/$l-stats.txt" 2>/dev/null
  echo "--- $l: window threads (percent of a core)"
  cat "$WORK/$l-threads.txt"
done
