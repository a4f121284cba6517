#!/usr/bin/env bash
# The host keeps its number across a relay restart, and steps back when the same identity
# registers somewhere else.
. "$(dirname "$0")/session_lib.bash"

# new_lines FILE FROM PATTERN SECONDS: waits for a matching line after line FROM.
new_lines() {
  local file=$1 from=$2 pattern=$3 limit=$4 i
  for ((i = 0; i < limit * 10; i++)); do
    tail -n +$((from + 1)) "$file" | grep -qE "$pattern" && return 0
    sleep 0.1
  done
  return 1
}

start_server relay
start_host host
first_id=$HOST_ID
port=${RELAY_URL##*:}
port=${port%%/*}

kill "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null
# The port is free once nothing listens on it any more (bounded: a hang ends the test).
for ((i = 0; i < 300; i++)); do
  [ -z "$(ss -Htln "sport = :$port")" ] && break
  sleep 0.1
done
[ -z "$(ss -Htln "sport = :$port")" ] || fail "port $port still taken after the relay ended"
RELAY_LISTEN=127.0.0.1:$port start_server relay2
mark=$(wc -l <"$WORK/host.log")
new_lines "$WORK/host.log" "$mark" "^ID $first_id \| Bereit" 15 || fail "no registration under the same number"

# A second host with the same identity replaces the first registration: the first one has
# no number any more, so its status lines stop; it reports the replacement instead.
mkdir -p "$WORK/twin/config"
cp "$WORK/host/config/identity.txt" "$WORK/twin/config/identity.txt"
mark=$(wc -l <"$WORK/host.log")
start_host twin
[ "$HOST_ID" = "$first_id" ] || fail "twin got another number: $HOST_ID"
replaced='^Keine Verbindung zum Relay .*neu registriert.* - neuer Versuch in einer Minute$'
new_lines "$WORK/host.log" "$mark" "$replaced" 60 || fail "replaced host does not say why it has no number"
# The host prints one status line per round: the two rounds after the first such line show
# no number either.
first=$(tail -n +"$((mark + 1))" "$WORK/host.log" | grep -nE "$replaced" | head -n1 | cut -d: -f1)
first=$((mark + first))
for ((i = 0; i < 600; i++)); do
  [ "$(wc -l <"$WORK/host.log")" -ge $((first + 2)) ] && break
  sleep 0.1
done
later=$(tail -n +"$((first + 1))" "$WORK/host.log")
[ "$(wc -l <<<"$later")" -ge 2 ] || fail "the replaced host printed no more status lines"
grep -q '^ID ' <<<"$later" && fail "replaced host still shows a number"
echo "relay restart: ok"
