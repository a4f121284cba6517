#!/usr/bin/env bash
# Figures of the session sound end to end (not run by ctest): a headless host whose
# microphone hears clicks, the local relay on loopback, QX_NOP2P, and a command-line viewer
# that plays what it receives (bench_sound_viewer).
#   QX_BIN=build/bin bench/sound_e2e.sh    (needs bench_sound_viewer built)
# Mouth-to-ear delay: one PulseAudio daemon of our own with a two-channel null sink "both".
# The clicks are played into its left channel, which is the host's microphone ("hmic"); the
# viewer plays into its right channel ("vspk"). One recording of both.monitor therefore holds
# each click as said and as heard, on one clock (bench/sound_click.py pairs them).
# CPU: on-CPU time of the host's and the viewer's sound threads per second of sound, from
# /proc/PID/task/TID/schedstat and stat (utime+stime), taken over the same window. The sound
# threads carry no names: gdb reads their stacks at the end of the window (microphone_thread,
# speaker_thread); PulseAudio's loop threads ("threaded-ml") run the device callbacks.
# Run it anywhere with Xvfb and PulseAudio; it starts and stops everything it needs.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/e2e/lib/e2e.bash"
hz=$(getconf CLK_TCK)
e2e_init
need_tool pulseaudio pactl parec paplay sox python3

# ---- PulseAudio of our own ----
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE
export XDG_RUNTIME_DIR="$WORK/xdg" PULSE_RUNTIME_PATH="$WORK/xdg/pulse"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
mkdir -p "$WORK/pulse-home"
HOME="$WORK/pulse-home" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --load=module-native-protocol-unix >"$WORK/pulse.log" 2>&1 &
PIDS+=($!)
for ((i = 0; i < 100; i++)); do
  [ -S "$PULSE_RUNTIME_PATH/native" ] && break
  sleep 0.1
done
[ -S "$PULSE_RUNTIME_PATH/native" ] || fail "PulseAudio did not start"
export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
load() { pactl load-module "$@" >/dev/null || fail "pactl load-module $*"; }
load module-null-sink sink_name=both channels=2 channel_map=front-left,front-right rate=48000
load module-remap-sink sink_name=clickin master=both channels=1 channel_map=mono master_channel_map=front-left remix=no
load module-remap-sink sink_name=vspk master=both channels=1 channel_map=mono master_channel_map=front-right remix=no
load module-remap-source source_name=hmic master=both.monitor channels=1 channel_map=mono \
  master_channel_map=front-left remix=no
load module-null-sink sink_name=hspk rate=48000
pactl set-default-sink hspk
pactl set-default-source hmic

# Eight clicks (20 ms of 1 kHz), one second apart, after half a second of silence.
sox -n -r 48000 -c 1 -b 16 "$WORK/one.wav" synth 0.02 sine 1000 vol 0.8 pad 0 0.98 || fail "sox"
sox "$WORK/one.wav" "$WORK/one.wav" "$WORK/one.wav" "$WORK/one.wav" "$WORK/one.wav" "$WORK/one.wav" \
  "$WORK/one.wav" "$WORK/one.wav" "$WORK/clicks.wav" pad 0.5 0 || fail "sox"

# threads_cpu PID: "TID on-CPU-ns ticks" per thread (schedstat; utime+stime of stat).
threads_cpu() {
  local t ns ticks
  for t in /proc/"$1"/task/*; do
    ns=$(awk '{ print $1 }' "$t/schedstat" 2>/dev/null)
    ticks=$(sed 's/^.*) //' "$t/stat" 2>/dev/null | awk '{ print $12 + $13 }')
    echo "${t##*/} ${ns:-0} ${ticks:-0}"
  done | sort
}
# roles PID: "TID ROLE" for the sound threads, from the threads' stacks (the threads carry no
# names): microphone, speaker, and pulse-loop for PulseAudio's loop threads.
roles() {
  gdb -p "$1" -batch -ex 'thread apply all bt' 2>/dev/null | awk '
    /^Thread [0-9]+ \(Thread/ { match($0, /LWP [0-9]+/); tid = substr($0, RSTART + 4, RLENGTH - 4)
                                 if ($0 ~ /"threaded-ml"/) print tid, "pulse-loop" }
    /microphone_thread/ && tid != "" { print tid, "microphone"; tid = "" }
    /speaker_thread/ && tid != "" { print tid, "speaker"; tid = "" }' | sort -u -k1,1 | sort
}
# cpu_table NAME PID: per sound thread, CPU per second of the window.
cpu_table() {
  local name=$1
  join "$WORK/$name.roles" <(join "$WORK/$name.cpu0" "$WORK/$name.cpu1") |
    awk -v s="$window_s" -v hz="$hz" -v who="$name" '{
      printf "   %-6s %-11s tid %-7s %7.3f ms CPU per s of sound (schedstat), %5.1f ms per s (utime+stime)\n",
        who, $2, $1, ($5 - $3) / 1e6 / s, ($6 - $4) * 1000 / hz / s
    }'
}

start_xvfb xvfb
start_server relay
start_host host "$XDISPLAY" QX_AUDIO_MIC=1

parec -d both.monitor --rate=48000 --channels=2 --format=s16le --latency-msec=5 --raw >"$WORK/rec.raw" 2>"$WORK/parec.log" &
PIDS+=($!)
rec=$!
rec_start=$EPOCHREALTIME

# The viewer plays into the right channel; its own microphone stays off. It asks for more
# pictures than a still screen sends, so it runs until the 30 s time-out of "--connect"
# (status 1, expected) and plays the sound all the while.
cp "$QX_BIN/bench_sound_viewer" "$WORK/" || fail "bench_sound_viewer missing in QX_BIN"
# shellcheck disable=SC2046
env $(instance_env viewer) PULSE_SINK=vspk "$WORK/bench_sound_viewer" --connect "$HOST_ID" "$E2E_PASSWORD" 1000000 \
  >"$WORK/viewer.log" 2>&1 </dev/null &
viewer=$!
PIDS+=($viewer)
wait_for_line "$WORK/viewer.log" '^frame 1 ' 30 || fail "viewer got no picture"
sleep 1

# First train: the steady state, and the CPU window.
threads_cpu "$HOST_PID" >"$WORK/host.cpu0"
threads_cpu "$viewer" >"$WORK/viewer.cpu0"
t0=$EPOCHREALTIME
paplay -d clickin "$WORK/clicks.wav" || fail "paplay"
threads_cpu "$HOST_PID" >"$WORK/host.cpu1"
threads_cpu "$viewer" >"$WORK/viewer.cpu1"
t1=$EPOCHREALTIME
window_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
# A 300 ms stall of the viewer (as after a network hiccup), then the second train.
kill -STOP "$viewer"
sleep 0.3
kill -CONT "$viewer"
split_s=$(awk -v a="$rec_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
sleep 1
paplay -d clickin "$WORK/clicks.wav" || fail "paplay"
if command -v gdb >/dev/null; then
  roles "$HOST_PID" >"$WORK/host.roles"
  roles "$viewer" >"$WORK/viewer.roles"
fi
wait "$viewer"
kill "$rec" 2>/dev/null
wait "$rec" 2>/dev/null

echo "== mouth-to-ear delay: click into the host's microphone -> the viewer's speaker, relay on loopback"
echo "   (second half: after the viewer stood still for 300 ms)"
python3 "$here/sound_click.py" "$WORK/rec.raw" 48000 "$split_s" | sed 's/^/   /'
echo "== CPU of the sound threads over ${window_s} s of sound (the host sends 50 packets/s; the viewer's microphone is off)"
if [ -s "$WORK/host.roles" ]; then
  cpu_table host
  cpu_table viewer
else
  echo "   (gdb missing: thread roles unknown)"
fi
grep -E '^(OK|FAIL)' "$WORK/viewer.log" | sed 's/^/   viewer: /'
