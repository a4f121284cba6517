#!/usr/bin/env bash
# A headless host whose relay cannot be reached says so, with the relay it tried (without
# the password in the URL), and keeps trying; once a relay listens there it registers.
source "$(dirname "$0")/lib/e2e.bash"
e2e_init
start_xvfb display 640x480x24

# A loopback port that refuses connections: bound (so no other test takes it) but not
# listening, until the relay starts on it.
start_bg holder python3 -c 'import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(600)'
holder=$BG_PID
wait_for_line "$WORK/holder.log" '^[0-9]+$' 10 || fail "no port"
port=$(head -n1 "$WORK/holder.log")
RELAY_URL="ws://nutzer:Relay-Geheimnis@127.0.0.1:$port/qx/ws"

# shellcheck disable=SC2046
env $(instance_env host) DISPLAY="$XDISPLAY" QX_PASSWORD="$E2E_PASSWORD" \
  "$WORK/quorvantel" --headless >"$WORK/host.log" 2>&1 &
PIDS+=("$!")
wait_for_line "$WORK/host.log" "^Keine Verbindung zum Relay ws://127.0.0.1:$port/qx/ws \(Relay-Fehler: .*\) - neuer Versuch in 3 s$" 20 ||
  fail "no relay trouble line"
# It retries: the trouble line comes again.
for ((i = 0; i < 100; i++)); do
  [ "$(grep -c '^Keine Verbindung zum Relay' "$WORK/host.log")" -ge 2 ] && break
  sleep 0.1
done
[ "$(grep -c '^Keine Verbindung zum Relay' "$WORK/host.log")" -ge 2 ] || fail "no second attempt reported"
grep -q 'Relay-Geheimnis' "$WORK/host.log" && fail "the relay password was printed"

# A relay on that port: the next attempt registers.
kill "$holder"
wait "$holder" 2>/dev/null
"$WORK/quorvantel-server" --relay "127.0.0.1:$port" --state "$WORK/relay-state.json" >"$WORK/server.log" 2>&1 &
PIDS+=("$!")
wait_for_line "$WORK/server.log" '^relay: ws://' 15 || fail "relay did not start on port $port"
wait_for_line "$WORK/host.log" '^ID [0-9]{9,10} \|' 30 || fail "host did not register once the relay was up"
echo "headless relay down: ok"
