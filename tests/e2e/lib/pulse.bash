# The sound server of the sound tests (sourced after e2e.bash, called after e2e_init):
#   e2e_pulse   uses the PulseAudio daemon of the environment (scripts/testenv) when there is
#               one, else starts one of our own with the null sink "spk" as default sink and
#               its monitor as default source; skips (status 77) when it does not start.
e2e_pulse() {
  [ -n "${PULSE_SERVER:-}" ] && return 0
  need_tool pulseaudio pactl
  export XDG_RUNTIME_DIR="$WORK/xdg" PULSE_RUNTIME_PATH="$WORK/xdg/pulse"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
  mkdir -p "$WORK/pulse-home"
  HOME="$WORK/pulse-home" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --load=module-native-protocol-unix --load="module-null-sink sink_name=spk" >"$WORK/pulse.log" 2>&1 &
  PIDS+=($!)
  local i
  for ((i = 0; i < 100; i++)); do
    [ -S "$PULSE_RUNTIME_PATH/native" ] && break
    sleep 0.1
  done
  [ -S "$PULSE_RUNTIME_PATH/native" ] || skip "PulseAudio did not start: $(tail -n 3 "$WORK/pulse.log")"
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  pactl set-default-sink spk >/dev/null 2>&1
  pactl set-default-source spk.monitor >/dev/null 2>&1
}
