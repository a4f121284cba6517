#!/usr/bin/env bash
# "--p2ptest" against local STUN responders: the NAT report is printed and written to
# "p2ptest.txt" (the same text), with the verdict for one shared public address, for two
# different ones (a symmetric translation), and for no answer at all; without a configuration
# folder the report is still printed.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init

# start_stun NAME SWITCHES...: a server whose STUN responders are given by the switches; sets
# STUN_LIST to their addresses, comma-separated, in order.
start_stun() {
  local name=$1
  shift
  start_bg "$name" "$WORK/quorvantel-server" --relay 127.0.0.1:0 --state "$WORK/$name-state.json" "$@"
  local want
  want=$(grep -o -- '--stun ' <<<"$* " | wc -l)
  for ((i = 0; i < 150; i++)); do
    [ "$(grep -c '^stun: ' "$WORK/$name.log" 2>/dev/null)" -ge "$want" ] && break
    sleep 0.1
  done
  STUN_LIST=$(grep '^stun: ' "$WORK/$name.log" | cut -d' ' -f2 | paste -sd,)
  [ -n "$STUN_LIST" ] || fail "STUN responders of $name did not start"
}

# report NAME STUN_LIST [CONFIG]: runs --p2ptest; output in NAME.log.
report() {
  local name=$1 list=$2 config=${3:-$WORK/$1/config}
  mkdir -p "$WORK/$name/home"
  HOME="$WORK/$name/home" QX_CONFIG="$config" QX_RELAY=ws://127.0.0.1:9/qx/ws QX_STUN="$list" \
    timeout 60 "$WORK/quorvantel" --p2ptest >"$WORK/$name.log" 2>&1
  local rc=$?
  [ "$rc" = 0 ] || fail "--p2ptest ($name) ended with status $rc"
}

# check_server_lines NAME LIST: one line per server in order, the text padded to 28 characters.
check_server_lines() {
  local name=$1 list=$2 server n=3 line
  IFS=, read -ra servers <<<"$list"
  for server in "${servers[@]}"; do
    line=$(sed -n "${n}p" "$WORK/$name.log")
    [ "${line:0:${#server}}" = "$server" ] || fail "$name: line $n is not about $server: $line"
    [ "${line:28:4}" = " -> " ] && [ -z "$(tr -d ' ' <<<"${line:${#server}:$((28 - ${#server}))}")" ] ||
      fail "$name: server text not padded to 28 characters: '$line'"
    n=$((n + 1))
  done
}

mkdir -p "$WORK/same/config" "$WORK/sym/config" "$WORK/none/config"

# Two responders that report the socket's real address: one public address, hole punching.
start_stun same --stun 127.0.0.1:0 --stun 127.0.0.1:0
report same "$STUN_LIST"
grep -qx 'lokale Adresse: 127.0.0.1' "$WORK/same.log" || fail "same: local address line"
port=$(sed -n 's/^UDP-Port: \([0-9]*\)$/\1/p' "$WORK/same.log")
[ -n "$port" ] && [ "$port" -gt 0 ] || fail "same: no UDP-Port line"
check_server_lines same "$STUN_LIST"
[ "$(grep -cE " -> oeffentlich 127\.0\.0\.1:$port \([0-9]+ ms\)$" "$WORK/same.log")" = 2 ] ||
  fail "same: both servers should see 127.0.0.1:$port"
grep -qx 'NAT-Verhalten: gleiche Aussenadresse fuer alle Ziele - Hole Punching moeglich' "$WORK/same.log" ||
  fail "same: verdict"
# The file holds the printed report; printing adds one line feed after it.
[ -f "$WORK/same/config/p2ptest.txt" ] || fail "same: no p2ptest.txt"
diff <(cat "$WORK/same/config/p2ptest.txt"; echo) "$WORK/same.log" >/dev/null ||
  fail "same: p2ptest.txt differs from the printed report"

# Two responders with fixed, different answers: a symmetric translation.
start_stun sym --stun 127.0.0.1:0 --stun-mapped 198.51.100.1:4000 --stun 127.0.0.1:0 --stun-mapped 198.51.100.2:4001
report sym "$STUN_LIST"
check_server_lines sym "$STUN_LIST"
grep -qx 'NAT-Verhalten: symmetrisch (\[198.51.100.1:4000, 198.51.100.2:4001\]) - direkter Weg unwahrscheinlich, Relay bleibt' \
  "$WORK/sym.log" || fail "sym: verdict"

# A silent responder and a port where nothing listens: two failure lines, no verdict.
start_stun none --stun 127.0.0.1:0 --stun-fault silent
report none "$STUN_LIST,127.0.0.1:9"
grep -qE "^127\.0\.0\.1:[0-9]+ +-> deadline has elapsed$" "$WORK/none.log" || fail "none: silent server line"
grep -qE -- '^127\.0\.0\.1:9 +-> .' "$WORK/none.log" || fail "none: closed port line"
grep -qx 'kein STUN erreichbar - direkter Weg nicht ermittelbar' "$WORK/none.log" || fail "none: no-STUN line"
grep -q '^NAT-Verhalten' "$WORK/none.log" && fail "none: a verdict without any answer"
[ "$(tail -n1 "$WORK/none/config/p2ptest.txt")" = 'kein STUN erreichbar - direkter Weg nicht ermittelbar' ] ||
  fail "none: the report file does not end with the no-STUN line"

# A configuration folder that cannot exist (its parent is a file): the report is still printed.
mkdir -p "$WORK/nofolder"
: >"$WORK/nofolder/plainfile"
report nofolder "$(cut -d, -f1 <<<"$STUN_LIST")" "$WORK/nofolder/plainfile/config"
grep -q '^UDP-Port: ' "$WORK/nofolder.log" || fail "nofolder: report not printed"
echo "p2p report: ok"
