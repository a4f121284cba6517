# Helpers for the end-to-end session scripts: a local relay server, headless hosts and
# command-line viewers, each in its own folder under one temporary work folder, all on
# loopback. Everything started here is stopped by the EXIT trap.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/skip.bash"

[ -x "${QX_BIN:-}/quorvantel" ] && [ -x "${QX_BIN:-}/quorvantel-server" ] || skip "binaries missing in QX_BIN=${QX_BIN:-}"

WORK=$(mktemp -d /tmp/qx-e2e.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
cp "$QX_BIN/quorvantel" "$QX_BIN/quorvantel-server" "$WORK/"

fail() {
  echo "FAILED: $*"
  for f in "$WORK"/*.log; do echo "--- $f"; tail -n 20 "$f"; done
  exit 1
}

# wait_for FILE PATTERN SECONDS: waits until the file holds a line matching the pattern.
wait_for() {
  local file=$1 pattern=$2 limit=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# start_server NAME [SWITCHES...]: sets RELAY_URL; the server keeps its state in WORK.
start_server() {
  local name=$1
  shift
  "$WORK/quorvantel-server" --relay "${RELAY_LISTEN:-127.0.0.1:0}" --state "$WORK/relay-state.json" "$@" \
    >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  SERVER_PID=$!
  wait_for "$WORK/$name.log" 'relay: ws://' 10 || fail "server did not start"
  RELAY_URL=$(grep -o 'ws://[^ ]*' "$WORK/$name.log" | head -n1)
}

# The environment of one program instance: own HOME and configuration folder, no update
# checks, no direct path.
instance_env() {
  local name=$1
  mkdir -p "$WORK/$name/home" "$WORK/$name/config"
  touch "$WORK/$name/config/noupdate"
  echo "HOME=$WORK/$name/home QX_CONFIG=$WORK/$name/config QX_RELAY=$RELAY_URL QX_NOP2P=1"
}

# start_host NAME [ENV=VALUE...]: a headless host; sets HOST_PID and HOST_ID.
start_host() {
  local name=$1
  shift
  env $(instance_env "$name") "$@" "$WORK/quorvantel" --headless >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  HOST_PID=$!
  # Any status: the permission notice can replace "Bereit" when the registration is quicker.
  wait_for "$WORK/$name.log" '^ID [0-9]{9,10} \|' 15 || fail "host $name did not register"
  HOST_ID=$(grep -oE '^ID [0-9]+' "$WORK/$name.log" | head -n1 | cut -d' ' -f2)
}

# viewer NAME ARGS...: runs a command-line viewer to its end; output in NAME.log, status in VIEWER_RC.
viewer() {
  local name=$1
  shift
  env $(instance_env "$name") timeout 60 "$WORK/quorvantel" "$@" >"$WORK/$name.log" 2>&1
  VIEWER_RC=$?
}

# viewer_bg NAME ARGS...: the same in the background; sets VIEWER_PID.
viewer_bg() {
  local name=$1
  shift
  env $(instance_env "$name") timeout 60 "$WORK/quorvantel" "$@" >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  VIEWER_PID=$!
}
