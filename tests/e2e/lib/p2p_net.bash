# Helpers of the direct-path scripts (sourced after lib/e2e.bash): a small private internet of
# network namespaces made by the script itself, and program instances that keep the direct
# path on.
#
#   "public" namespace NS_PUB: bridge br0 198.18.0.10/24, runs quorvantel-server (relay + STUN)
#   router NS_RA: wan 198.18.0.1/24, lan 10.1.0.1/24, MASQUERADE out of wan   <- host NS_HA 10.1.0.2
#   router NS_RB: wan 198.18.0.2/24, lan 10.2.0.1/24, MASQUERADE out of wan   <- viewer NS_HB 10.2.0.2
# Routers have no default route and drop UDP addressed to themselves from the wan side, as a
# home router's firewall does; nothing leaves these namespaces.
#
#   p2p_net_up                     namespaces when permitted (P2P_NET=ns), else loopback (P2P_NET=lo;
#                                  QX_P2P_LOOPBACK=1 asks for loopback)
#   in_ns NS CMD...                runs CMD in namespace NS (NS empty: right here)
#   p2p_start_xvfb NAME NS         own display inside NS; sets XDISPLAY
#   p2p_start_server NAME [SWITCH...]  relay + STUN responder in NS_PUB; sets RELAY_URL, STUN_ADDR
#   p2p_instance_env NAME          like instance_env, but with QX_STUN and without QX_NOP2P
#   p2p_start_host NAME NS DISPLAY headless host; sets HOST_PID, HOST_ID
#   p2p_start_drawer NAME NS DISPLAY MODE
#   p2p_viewer_bg NAME NS ARG...   qx-test-viewer in the background; sets VIEWER_PID
#   udp_block NS / udp_unblock NS  iptables DROP of forwarded UDP in a router namespace
#   now_ms                         monotonic milliseconds
P2P_NET=
P2P_NS=()
NS_PUB='' NS_RA='' NS_HA='' NS_RB='' NS_HB=''
STUN_ADDR=

now_ms() {
  local up
  read -r up _ </proc/uptime
  awk -v u="$up" 'BEGIN { printf "%d\n", u * 1000 }'
}

in_ns() {
  local ns=$1
  shift
  if [ -n "$ns" ]; then ip netns exec "$ns" "$@"; else "$@"; fi
}

# The command prefix that runs a program in namespace $1, in NS_PREFIX (a background job started
# with it has the program's own process id, which a function call would not give).
ns_prefix() {
  NS_PREFIX=()
  [ -n "$1" ] && NS_PREFIX=(ip netns exec "$1")
  return 0
}

p2p_net_down() {
  local ns
  for ns in "${P2P_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
  P2P_NS=()
}

p2p_cleanup() {
  e2e_cleanup
  p2p_net_down
}

p2p_ns_permitted() {
  [ "$(id -u)" = 0 ] || return 1
  command -v ip >/dev/null 2>&1 && command -v iptables >/dev/null 2>&1 || return 1
  local probe="qxp$$probe"
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns exec "$probe" iptables -t nat -L -n >/dev/null 2>&1
  local ok=$?
  ip netns del "$probe" 2>/dev/null
  return $ok
}

# One side: router namespace R (wan address WAN on the public bridge) and private host
# namespace H (10.N.0.2 behind R).
p2p_side() {
  local r=$1 h=$2 wan=$3 n=$4
  ip -n "$r" link add wan type veth peer name "wan$n" netns "$NS_PUB" || return 1
  ip -n "$NS_PUB" link set "wan$n" master br0 up || return 1
  ip -n "$r" addr add "$wan/24" dev wan && ip -n "$r" link set wan up || return 1
  ip -n "$r" link add lan type veth peer name eth0 netns "$h" || return 1
  ip -n "$r" addr add "10.$n.0.1/24" dev lan && ip -n "$r" link set lan up || return 1
  ip -n "$h" addr add "10.$n.0.2/24" dev eth0 && ip -n "$h" link set eth0 up || return 1
  ip -n "$h" route add default via "10.$n.0.1" || return 1
  ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1 || return 1
  ip netns exec "$r" iptables -t nat -A POSTROUTING -o wan -j MASQUERADE || return 1
  # Unsolicited datagrams to the router itself are dropped before conntrack confirms them, so
  # an early probe from the other side cannot claim the mapping a later outgoing probe needs.
  ip netns exec "$r" iptables -A INPUT -i wan -p udp -j DROP || return 1
}

p2p_net_up() {
  if [ -n "${QX_P2P_LOOPBACK:-}" ] || ! p2p_ns_permitted; then
    if [ -n "${QX_P2P_LOOPBACK:-}" ]; then
      echo "note: QX_P2P_LOOPBACK set; the direct path runs on loopback"
    else
      echo "note: network namespaces not permitted here (needs root, ip netns, iptables); the direct path runs on loopback"
    fi
    P2P_NET=lo
    return 0
  fi
  trap p2p_cleanup EXIT
  local p="qxp$$"
  NS_PUB=${p}pub NS_RA=${p}ra NS_HA=${p}ha NS_RB=${p}rb NS_HB=${p}hb
  local ns
  for ns in "$NS_PUB" "$NS_RA" "$NS_HA" "$NS_RB" "$NS_HB"; do
    ip netns add "$ns" || fail "ip netns add $ns"
    P2P_NS+=("$ns")
    ip -n "$ns" link set lo up
  done
  ip -n "$NS_PUB" link add br0 type bridge && ip -n "$NS_PUB" addr add 198.18.0.10/24 dev br0 &&
    ip -n "$NS_PUB" link set br0 up || fail "public bridge"
  p2p_side "$NS_RA" "$NS_HA" 198.18.0.1 1 || fail "router A"
  p2p_side "$NS_RB" "$NS_HB" 198.18.0.2 2 || fail "router B"
  P2P_NET=ns
}

p2p_start_xvfb() {
  local name=$1 ns=$2 i
  ns_prefix "$ns"
  "${NS_PREFIX[@]}" Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset +extension XTEST +extension RANDR \
    3>"$WORK/$name.display" >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  # The server writes its display number once it takes connections: wait for that or for its
  # end, not for a time (its log names every number it found taken on the way; that is no fault).
  for ((i = 0; i < 600; i++)); do
    [ -s "$WORK/$name.display" ] && break
    kill -0 "${PIDS[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$WORK/$name.display" ] || fail "Xvfb $name did not start (see $name.log)"
  XDISPLAY=":$(head -n1 "$WORK/$name.display")"
}

p2p_start_server() {
  local name=$1 ip=127.0.0.1
  shift
  [ "$P2P_NET" = ns ] && ip=198.18.0.10
  ns_prefix "$NS_PUB"
  "${NS_PREFIX[@]}" "$WORK/quorvantel-server" --relay "$ip:0" --state "$WORK/relay-state.json" \
    --stun "$ip:0" "$@" >"$WORK/$name.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_for_line "$WORK/$name.log" '^stun: ' 15 || fail "server $name did not start"
  RELAY_URL=$(grep -oE 'ws://[^ ]+' "$WORK/$name.log" | head -n1)
  STUN_ADDR=$(grep -oE '^stun: [^ ]+' "$WORK/$name.log" | head -n1 | cut -d' ' -f2)
}

p2p_instance_env() {
  local name=$1
  mkdir -p "$WORK/$name/home" "$WORK/$name/config"
  chmod 700 "$WORK/$name/config"
  touch "$WORK/$name/config/noupdate"
  echo "HOME=$WORK/$name/home QX_CONFIG=$WORK/$name/config QX_RELAY=$RELAY_URL QX_STUN=$STUN_ADDR"
}

p2p_start_host() {
  local name=$1 ns=$2 display=$3
  shift 3
  ns_prefix "$ns"
  # shellcheck disable=SC2046
  "${NS_PREFIX[@]}" env $(p2p_instance_env "$name") DISPLAY="$display" QX_PASSWORD="$E2E_PASSWORD" "$@" \
    "$WORK/quorvantel" --headless >"$WORK/$name.log" 2>&1 &
  HOST_PID=$!
  PIDS+=("$HOST_PID")
  wait_for_line "$WORK/$name.log" '^ID [0-9]{9,10} \|' 30 || fail "host $name did not register at the relay"
  HOST_ID=$(grep -oE '^ID [0-9]+' "$WORK/$name.log" | head -n1 | cut -d' ' -f2)
}

p2p_start_drawer() {
  local name=$1 ns=$2 display=$3 mode=$4
  shift 4
  ns_prefix "$ns"
  "${NS_PREFIX[@]}" "$WORK/qx-test-drawer" --display "$display" --mode "$mode" "$@" >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  wait_for_line "$WORK/$name.log" '^ready ' 15 || fail "drawer $name did not draw"
}

p2p_viewer_bg() {
  local name=$1 ns=$2
  shift 2
  ns_prefix "$ns"
  # shellcheck disable=SC2046
  "${NS_PREFIX[@]}" env $(p2p_instance_env "$name") "$WORK/qx-test-viewer" "$@" >"$WORK/$name.log" 2>&1 </dev/null &
  VIEWER_PID=$!
  PIDS+=("$VIEWER_PID")
}

udp_block() { ip netns exec "$1" iptables -I FORWARD -p udp -j DROP; }
udp_unblock() { ip netns exec "$1" iptables -D FORWARD -p udp -j DROP; }

# count_lines FILE REGEX: how many lines match (0 when the file is missing).
count_lines() {
  local n
  n=$(grep -cE -- "$2" "$1" 2>/dev/null) || true
  echo "${n:-0}"
}

# wait_for_count FILE REGEX N SECONDS: waits until more than N lines match.
wait_for_count() {
  local file=$1 pattern=$2 n=$3 limit=$4 i
  for ((i = 0; i < limit * 20; i++)); do
    [ "$(count_lines "$file" "$pattern")" -gt "$n" ] && return 0
    sleep 0.05
  done
  return 1
}
