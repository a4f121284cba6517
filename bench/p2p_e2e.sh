#!/usr/bin/env bash
# Figures of the direct UDP path end to end, in the same namespaces as tests/e2e/p2p_direct.sh
# (loopback where namespaces are not permitted):
#   - time from Accepted (the viewer connected) to "direkter Weg steht" on the host and the viewer
#   - time from an iptables DROP at the host's router to "direkte Verbindung verloren" on the host
#   - H.264 pictures per second and kbit/s over the direct path and over the relay
# Times come from polling the logs every 20 ms, so each is up to about 20 ms late.
#   QX_BIN=build/bin bench/p2p_e2e.sh [ROUNDS] [SECONDS]     (defaults 3 and 10)
#   DRAWER_MODE=moving|full (what the host's screen shows), RELAY_KBPS=K (relay limited to K kbit/s
#   per direction, as a slow relay would be; default unlimited)
E2E_DIR="$(cd "$(dirname "$0")/../tests/e2e" && pwd)"
. "$E2E_DIR/lib/e2e.bash"
. "$E2E_DIR/lib/p2p_net.bash"
ROUNDS=${1:-3}
SECONDS_RUN=${2:-10}
e2e_init
p2p_net_up

UP_LOG='^p2p: direkter Weg steht ueber '
LOST_LOG='^p2p: direkte Verbindung verloren$'

# poll_until FILE REGEX N SECONDS: waits (20 ms steps) until more than N lines match; prints
# the time it saw that in now_ms, or nothing after SECONDS.
poll_until() {
  local file=$1 pattern=$2 n=$3 limit=$4 i
  for ((i = 0; i < limit * 50; i++)); do
    if [ "$(count_lines "$file" "$pattern")" -gt "$n" ]; then
      now_ms
      return 0
    fi
    sleep 0.02
  done
  return 1
}

p2p_start_xvfb xvfb "$NS_HA"
p2p_start_drawer drawer "$NS_HA" "$XDISPLAY" "${DRAWER_MODE:-moving}"
p2p_start_server server ${RELAY_KBPS:+--test-limit-kbps "$RELAY_KBPS"}
p2p_start_host host "$NS_HA" "$XDISPLAY"
HOST_CAP="$WORK/host/config/capture.log"

echo "network: $P2P_NET, screen: ${DRAWER_MODE:-moving}, relay limit: ${RELAY_KBPS:-none} kbit/s"
for ((r = 1; r <= ROUNDS; r++)); do
  host_up=$(count_lines "$HOST_CAP" "$UP_LOG")
  p2p_viewer_bg "up$r" "$NS_HB" "$HOST_ID" "$E2E_PASSWORD" --h264 --seconds 30 --timeout 60
  t_acc=$(poll_until "$WORK/up$r.log" '^connected after ' 0 30) || fail "round $r: viewer not connected"
  t_host=$(poll_until "$HOST_CAP" "$UP_LOG" "$host_up" 30) || fail "round $r: host path not up"
  t_view=$(poll_until "$WORK/up$r/config/capture.log" "$UP_LOG" 0 30) || fail "round $r: viewer path not up"
  echo "path up after Accepted, round $r: host $((t_host - t_acc)) ms, viewer $((t_view - t_acc)) ms"
  kill -TERM "$VIEWER_PID"
  wait "$VIEWER_PID" 2>/dev/null
  sleep 1
done

if [ "$P2P_NET" = ns ]; then
  p2p_viewer_bg loss "$NS_HB" "$HOST_ID" "$E2E_PASSWORD" --h264 --seconds 300 --timeout 330
  wait_for_line "$WORK/loss/config/capture.log" "$UP_LOG" 30 || fail "loss: path not up"
  for ((r = 1; r <= ROUNDS; r++)); do
    lost=$(count_lines "$HOST_CAP" "$LOST_LOG")
    up=$(count_lines "$HOST_CAP" "$UP_LOG")
    sleep 1.5
    t0=$(now_ms)
    udp_block "$NS_RA" || fail "iptables"
    t_lost=$(poll_until "$HOST_CAP" "$LOST_LOG" "$lost" 15) || fail "loss round $r: not noticed"
    t1=$(now_ms)
    udp_unblock "$NS_RA"
    t_back=$(poll_until "$HOST_CAP" "$UP_LOG" "$up" 15) || fail "loss round $r: path not back"
    echo "loss noticed after DROP, round $r: $((t_lost - t0)) ms; back after removing it: $((t_back - t1)) ms"
  done
  kill -TERM "$VIEWER_PID"
  wait "$VIEWER_PID" 2>/dev/null
fi

# fps_run NAME: one H.264 viewer for SECONDS_RUN seconds after its first picture; prints its
# summary and transport lines.
fps_run() {
  local name=$1
  p2p_viewer_bg "$name" "$NS_HB" "$HOST_ID" "$E2E_PASSWORD" --h264 --seconds "$SECONDS_RUN" \
    --timeout $((SECONDS_RUN + 40))
  wait "$VIEWER_PID"
  grep -E '^(summary|Transport): ' "$WORK/$name.log" | sed "s/^/$name: /"
}

sleep 1
fps_run direct
if [ "$P2P_NET" = ns ]; then
  udp_block "$NS_RA" || fail "iptables"
  fps_run relay
  udp_unblock "$NS_RA"
else
  echo "relay: (needs namespaces for the DROP)"
fi
