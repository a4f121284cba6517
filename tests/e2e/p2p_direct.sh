#!/usr/bin/env bash
# The direct UDP path end to end: a headless host and a test viewer that allows H.264, each in a
# private network behind its own address-translating router, meet through the relay and the
# STUN responder of a "public" namespace. The path comes up on both sides, H.264 pictures arrive
# over UDP, a DROP of the UDP traffic at the host's router sends the host back to the relay, and
# removing the DROP brings the direct path back. Where network namespaces are not permitted the
# same road runs on loopback (without the DROP).
. "$(dirname "$0")/lib/e2e.bash"
. "$(dirname "$0")/lib/p2p_net.bash"
e2e_init
p2p_net_up

DIRECT_LINE='\| Verbunden - direkter Weg \([0-9]+ ms\)$'
RELAY_LINE='\| Verbunden - ueber Relay$'
UP_LOG='^p2p: direkter Weg steht ueber [0-9.]+:[0-9]+ \([0-9]+ ms\)$'

p2p_start_xvfb xvfb "$NS_HA"
p2p_start_drawer drawer "$NS_HA" "$XDISPLAY" moving
p2p_start_server server
p2p_start_host host "$NS_HA" "$XDISPLAY"
p2p_viewer_bg viewer "$NS_HB" "$HOST_ID" "$E2E_PASSWORD" --h264 --seconds 120 --timeout 150

HOST_CAP="$WORK/host/config/capture.log"
VIEWER_CAP="$WORK/viewer/config/capture.log"

# Both sides find their candidates through the STUN responder; behind the routers the public
# candidate is the router's wan address.
wait_for_line "$HOST_CAP" '^p2p eigene Kandidaten: ' 20 || fail "host sent no candidates"
wait_for_line "$VIEWER_CAP" '^p2p eigene Kandidaten: ' 20 || fail "viewer sent no candidates"
if [ "$P2P_NET" = ns ]; then
  grep -qE '^p2p eigene Kandidaten: \["10\.1\.0\.2:[0-9]+", "198\.18\.0\.1:[0-9]+"\]$' "$HOST_CAP" ||
    fail "host candidates are not its private and its router's address"
  grep -qE '^p2p eigene Kandidaten: \["10\.2\.0\.2:[0-9]+", "198\.18\.0\.2:[0-9]+"\]$' "$VIEWER_CAP" ||
    fail "viewer candidates are not its private and its router's address"
fi

wait_for_line "$HOST_CAP" "$UP_LOG" 20 || fail "host: direct path did not come up"
wait_for_line "$VIEWER_CAP" "$UP_LOG" 20 || fail "viewer: direct path did not come up"
if [ "$P2P_NET" = ns ]; then
  # Through the translation both see the other's router, never a private address.
  grep -qE '^p2p: direkter Weg steht ueber 198\.18\.0\.2:' "$HOST_CAP" || fail "host path not via router B"
  grep -qE '^p2p: direkter Weg steht ueber 198\.18\.0\.1:' "$VIEWER_CAP" || fail "viewer path not via router A"
fi
wait_for_line "$WORK/host.log" "$DIRECT_LINE" 10 || fail "host line never showed the direct path"
wait_for_line "$WORK/viewer.log" '^first picture after ' 30 || fail "viewer got no picture"

if [ "$P2P_NET" = ns ]; then
  # Loss: every forwarded datagram at the host's router is dropped. The watchdog gives up after
  # 3 s without an answer and probes once a second, and the host prints its line every 2 s.
  relay_before=$(count_lines "$WORK/host.log" "$RELAY_LINE")
  lost_before=$(count_lines "$HOST_CAP" '^p2p: direkte Verbindung verloren$')
  udp_block "$NS_RA" || fail "iptables DROP at router A"
  wait_for_count "$HOST_CAP" '^p2p: direkte Verbindung verloren$' "$lost_before" 8 ||
    fail "host did not notice the blocked path"
  wait_for_count "$WORK/host.log" "$RELAY_LINE" "$relay_before" 6 || fail "host line did not fall back to the relay"
  # The session goes on over the relay meanwhile.
  kill -0 "$VIEWER_PID" 2>/dev/null || fail "viewer ended while the path was blocked"
  grep -q '^FAIL' "$WORK/viewer.log" && fail "viewer failed while the path was blocked"

  up_before=$(count_lines "$HOST_CAP" "$UP_LOG")
  direct_before=$(count_lines "$WORK/host.log" "$DIRECT_LINE")
  udp_unblock "$NS_RA" || fail "removing the DROP"
  wait_for_count "$HOST_CAP" "$UP_LOG" "$up_before" 10 || fail "direct path did not come back"
  wait_for_count "$WORK/host.log" "$DIRECT_LINE" "$direct_before" 6 || fail "host line did not return to the direct path"
fi

# Pictures keep arriving over the path; then the viewer ends with its report.
sleep 2
kill -TERM "$VIEWER_PID"
wait "$VIEWER_PID"
rc=$?
[ "$rc" = 0 ] || fail "test viewer ended with status $rc"
transport=$(grep -E '^Transport: ' "$WORK/viewer.log") || fail "viewer printed no transport line"
grep -qE '^Transport: direkt \(P2P\) \([1-9][0-9]* Bilder direkt per UDP' <<<"$transport" ||
  fail "no H.264 pictures over the direct path: $transport"
grep -qE '^summary: [1-9]' "$WORK/viewer.log" || fail "viewer summary shows no pictures"
echo "p2p direct ($P2P_NET): ok ($transport)"
