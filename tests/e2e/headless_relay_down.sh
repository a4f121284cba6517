#!/usr/bin/env bash
# A headless host whose relay cannot be reached says so, with the relay it tried (without
# the password in the URL), and keeps trying; once a relay listens there it registers.
source "$(dirname "$0")/lib/e2e.bash"
e2e_init
start_xvfb display 640x480x24

# A port on loopback where nothing listens yet: take a free one from a server and stop it.
start_server probe
port=${RELAY_URL#ws://127.0.0.1:}
port=${port%%/*}
kill "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null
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
"$WORK/quorvantel-server" --relay "127.0.0.1:$port" --state "$WORK/relay-state.json" >"$WORK/server.log" 2>&1 &
PIDS+=("$!")
wait_for_line "$WORK/host.log" '^ID [0-9]{9,10} \|' 30 || fail "host did not register once the relay was up"
echo "headless relay down: ok"
