#!/usr/bin/env bash
# "--agent" publishes its device number and password in state.json (0600); a second host of the
# same user and configuration folder adopts them and shows the agent's number.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init

start_xvfb xhost
start_server relay
# shellcheck disable=SC2046
env $(instance_env agent) DISPLAY="$XDISPLAY" QX_PASSWORD="$E2E_PASSWORD" QX_DESKTOP=schreibtisch-1 \
  "$WORK/quorvantel" --headless --agent >"$WORK/agent.log" 2>&1 &
PIDS+=("$!")
wait_for_line "$WORK/agent.log" '^ID [0-9]{9,10} \|' 30 || fail "agent did not register"
AGENT_ID=$(grep -oE '^ID [0-9]+' "$WORK/agent.log" | head -n1 | cut -d' ' -f2)
[ -n "$AGENT_ID" ] || fail "no device number in the agent's output"
state="$WORK/agent/config/state.json"
for ((i = 0; i < 100; i++)); do [ -s "$state" ] && break; sleep 0.1; done
[ -s "$state" ] || fail "no state.json"
[ "$(stat -c %a "$state")" = 600 ] || fail "state.json has mode $(stat -c %a "$state")"
grep -q "\"id\": \"$AGENT_ID\"" "$state" || fail "state.json does not name $AGENT_ID"
grep -q '"desktop": "schreibtisch-1"' "$state" || fail "state.json misses the desktop"

# "--status" of the same user shows the agent's line.
# shellcheck disable=SC2046
env $(instance_env agent) timeout 30 "$WORK/quorvantel" --status >"$WORK/status.log" 2>&1
grep -qE "^Agent: +ID $AGENT_ID Passwort $E2E_PASSWORD \(vor [0-9]+ s, Desktop schreibtisch-1\)$" "$WORK/status.log" ||
  fail "--status does not show the agent: $(cat "$WORK/status.log")"

# A second instance with its own identity (so another number of its own) and the agent's
# record in its folder shows the agent's number once it has adopted the record.
instance_env second >/dev/null
cp -p "$state" "$WORK/second/config/state.json"
# shellcheck disable=SC2046
env $(instance_env second) DISPLAY="$XDISPLAY" "$WORK/quorvantel" --headless >"$WORK/second.log" 2>&1 &
PIDS+=("$!")
wait_for_line "$WORK/second.log" "^ID $AGENT_ID \\|" 30 || fail "the second instance did not adopt $AGENT_ID"
echo "agent: ok"
