#!/usr/bin/env bash
# Session sound end to end: a headless host sends its 440 Hz test tone through the local relay
# to a command-line viewer, which records what it receives (QX_AUDIO_DUMP). The recording is a
# 24 kHz mono 16-bit WAV file as long as the session, and its strongest frequency is 440 Hz.
# Both programs use real PulseAudio devices (the daemon of scripts/testenv, or one of our own
# with null sinks), and no sound thread outlives a session: the viewer ends by itself with
# status 0, and the host's threads go back to their number between sessions.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/e2e.bash"
. "$here/lib/pulse.bash"
e2e_init
need_tool python3
e2e_pulse

thread_count() { find "/proc/$1/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# settled_threads PID TARGET SECONDS: waits (bounded) until the process has TARGET threads
# or fewer; prints the last count.
settled_threads() {
  local pid=$1 target=$2 limit=$3 n i
  for ((i = 0; i < limit * 10; i++)); do
    n=$(thread_count "$pid")
    [ "$n" -le "$target" ] && break
    sleep 0.1
  done
  echo "$n"
}

# stable_threads PID SECONDS: waits (bounded) until the thread count stays the same for 1 s.
stable_threads() {
  local pid=$1 limit=$2 last=-1 same=0 n i
  for ((i = 0; i < limit * 10 && same < 10; i++)); do
    n=$(thread_count "$pid")
    if [ "$n" = "$last" ]; then same=$((same + 1)); else same=0; last=$n; fi
    sleep 0.1
  done
  echo "$last"
}

# sample_threads PID FILE: the thread count every 100 ms until killed.
sample_threads() {
  while :; do
    thread_count "$1" >>"$2"
    sleep 0.1
  done
}

start_xvfb xvfb
start_drawer drawer "$XDISPLAY" moving --fps 15
start_server relay
start_host host "$XDISPLAY" QX_AUDIO_TONE=1 QX_AUDIO_MIC=1
sleep 1
before=$(thread_count "$HOST_PID")

# session NAME PICTURES: one --connect viewer with a recording, run to its end in its own
# folder (the dump path is relative to it). Every output line gets the time it arrived.
# Sets SESSION_S (first picture to the viewer's last line, the sound's time less the short
# wait for the first picture) and TOTAL_S (start to last line).
session() {
  local name=$1 pictures=$2 rc t_start
  mkdir -p "$WORK/$name-run"
  t_start=$EPOCHREALTIME
  # shellcheck disable=SC2046
  (cd "$WORK/$name-run" && env $(instance_env "$name") QX_AUDIO_DUMP=rx.wav \
    timeout 90 "$WORK/quorvantel" --connect "$HOST_ID" "$E2E_PASSWORD" "$pictures" 2>&1 </dev/null) |
    while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$WORK/$name.log"
  rc=${PIPESTATUS[0]}
  [ "$rc" = 0 ] || fail "viewer $name ended with status $rc (124: it did not end by itself)"
  grep -qE '^[0-9.]+ OK: [0-9]+ Frames in ' "$WORK/$name.log" || fail "viewer $name printed no OK line"
  read -r SESSION_S TOTAL_S < <(awk -v t0="$t_start" '
    $2 == "frame" && first == "" { first = $1 } { last = $1 }
    END { printf "%.2f %.2f\n", last - first, last - t0 }' "$WORK/$name.log")
}

# host_idle_after LINES SECONDS: waits (bounded) for a status line of the headless host after
# its first LINES lines that shows no session.
host_idle_after() {
  local from=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    tail -n +"$((from + 1))" "$WORK/host.log" | grep -q '| Keine aktive Sitzung$' && return 0
    sleep 0.1
  done
  return 1
}

# About four seconds of session: 60 pictures of a screen that changes 15 times a second.
session viewer 60
host_lines=$(wc -l <"$WORK/host.log")
report=$(python3 "$here/sound_wav.py" "$WORK/viewer-run/rx.wav" 2>&1) || fail "recording is no valid WAV file: $report"
echo "recording: $report; session ${SESSION_S} s after the first picture, ${TOTAL_S} s in all"
declare -A wav
for kv in $report; do wav[${kv%%=*}]=${kv#*=}; done
[ "${wav[rate]}" = 24000 ] && [ "${wav[channels]}" = 1 ] && [ "${wav[bits]}" = 16 ] ||
  fail "recording is not 24 kHz mono 16-bit: $report"
# The tone starts at Accepted, a little before the first picture, and is paced by a sleep, so
# slightly fewer than 50 packets a second arrive. A quarter of the sound missing, or sound
# recorded beyond the session, shows.
awk -v s="${wav[seconds]}" -v w="$SESSION_S" -v t="$TOTAL_S" 'BEGIN { exit !(s >= 0.75 * w - 0.3 && s <= t + 0.3) }' ||
  fail "recording holds ${wav[seconds]} s for a session of ${SESSION_S} s after the first picture (${TOTAL_S} s in all)"
[ "${wav[peak_hz]}" -ge 435 ] && [ "${wav[peak_hz]}" -le 445 ] || fail "strongest frequency ${wav[peak_hz]} Hz, not 440 Hz"
# The tone's amplitude is 12000: its RMS is about 8500 after the ADPCM round trip.
[ "${wav[rms]}" -ge 6000 ] && [ "${wav[rms]}" -le 11000 ] || fail "tone RMS ${wav[rms]}, expected about 8500"

# The viewer left without "bye"; the host ends the session when the relay reports it gone.
# The first session also starts the host's process-wide helpers (worker pool, clipboard
# service, the sound threads' joiner), so later sessions are measured against the count
# after it: each must go back to it, which a session's leftover sound threads would not.
host_idle_after "$host_lines" 20 || fail "host still shows a session after the viewer ended"
baseline=$(stable_threads "$HOST_PID" 20)
for n in 2 3; do
  sample_threads "$HOST_PID" "$WORK/threads$n.txt" &
  sampler=$!
  PIDS+=($sampler)
  session "viewer$n" 15
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  peak=$(sort -n "$WORK/threads$n.txt" | tail -n1)
  [ "${peak:-0}" -ge $((baseline + 2)) ] || fail "session $n: host never had more than ${peak:-0} threads (baseline $baseline)"
  report=$(python3 "$here/sound_wav.py" "$WORK/viewer$n-run/rx.wav" 2>&1) || fail "recording of session $n: $report"
  grep -qE 'peak_hz=4(3[5-9]|4[0-5]) ' <<<"$report" || fail "recording of session $n: $report"
  after=$(settled_threads "$HOST_PID" "$baseline" 20)
  [ "$after" -le "$baseline" ] || fail "host has $after threads after session $n, $baseline after the first one"
done
kill -0 "$HOST_PID" 2>/dev/null || fail "host died"
grep -q '^Lautsprecher: ' "$WORK/host/config/capture.log" 2>/dev/null || fail "host opened no speaker (capture.log)"
echo "sound session: ok (host threads: $before before any session, $baseline after the first, peak $peak during the last)"
