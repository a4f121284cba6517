# Shared helpers of the end-to-end tests (sourced, not run): a private Xvfb display, the local
# relay server, headless hosts, the test drawer and viewers, each with its own log in one
# temporary work folder, all on loopback. Everything started here is stopped by the EXIT
# trap, also when a test fails.
#
#   e2e_init                      work folder, binaries copied, trap (skips when binaries miss)
#   need_tool CMD...              skips (status 77) when a command is not installed
#   fail TEXT / skip TEXT         end the test; fail prints the tails of every log first
#   wait_for_line FILE REGEX SEC  waits (bounded) until FILE has a matching line
#   start_xvfb NAME [WxHxD]       own display on a free number; sets XDISPLAY
#   start_server NAME [SWITCH...] relay on 127.0.0.1:0; sets RELAY_URL, SERVER_PID
#   instance_env NAME             environment of one program instance (HOME, QX_CONFIG, ...)
#   start_host NAME DISPLAY [ENV=VALUE...]  headless host; sets HOST_PID, HOST_ID
#   start_drawer NAME DISPLAY MODE [ARG...] test drawer; waits for its first frame; sets DRAWER_PID
#   start_bg NAME CMD...          any command in the background, output in NAME.log; sets BG_PID
#   test_viewer NAME ARG...       qx-test-viewer in its own instance environment, to its end;
#                                 output in NAME.log, status in VIEWER_RC
#   test_viewer_bg NAME ARG...    the same in the background; sets VIEWER_PID
#   cpu_ticks PID / rss_kb PID    utime+stime in clock ticks, resident memory in kB
# The variables set here (XDISPLAY, HOST_ID, ...) are read by the sourcing script.
# shellcheck disable=SC2034
set -uo pipefail

E2E_PASSWORD=${E2E_PASSWORD:-e2e-Passwort-7}
PIDS=()
WORK=

e2e_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "$WORK" ] && [ -z "${E2E_KEEP:-}" ] && rm -rf "$WORK"
}

. "$(dirname "${BASH_SOURCE[0]}")/skip.bash"

need_tool() {
  local t
  for t in "$@"; do command -v "$t" >/dev/null 2>&1 || skip "$t is not installed"; done
}

e2e_init() {
  local b
  for b in quorvantel quorvantel-server qx-test-viewer qx-test-drawer; do
    [ -x "${QX_BIN:-}/$b" ] || skip "binary $b missing in QX_BIN=${QX_BIN:-}"
  done
  need_tool Xvfb timeout
  WORK=$(mktemp -d /tmp/qx-e2e.XXXXXX)
  trap e2e_cleanup EXIT
  trap 'exit 1' INT TERM
  for b in quorvantel quorvantel-server qx-test-viewer qx-test-drawer; do cp "$QX_BIN/$b" "$WORK/"; done
}

fail() {
  local f
  echo "FAILED: $*"
  for f in "$WORK"/*.log "$WORK"/*/config/capture.log; do
    [ -f "$f" ] || continue
    echo "--- ${f#"$WORK"/} (last 25 lines)"
    tail -n 25 "$f"
  done
  exit 1
}

wait_for_line() {
  local file=$1 pattern=$2 limit=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

start_xvfb() {
  local name=$1 size=${2:-1920x1080x24} i
  Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp -noreset +extension XTEST +extension RANDR \
    3>"$WORK/$name.display" >"$WORK/$name.log" 2>&1 &
  PIDS+=("$!")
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

start_server() {
  local name=$1
  shift
  "$WORK/quorvantel-server" --relay 127.0.0.1:0 --state "$WORK/relay-state.json" "$@" >"$WORK/$name.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_for_line "$WORK/$name.log" '^relay: ws://' 15 || fail "server $name did not start"
  RELAY_URL=$(grep -oE 'ws://[^ ]+' "$WORK/$name.log" | head -n1)
}

instance_env() {
  local name=$1
  mkdir -p "$WORK/$name/home" "$WORK/$name/config"
  chmod 700 "$WORK/$name/config"
  touch "$WORK/$name/config/noupdate"
  echo "HOME=$WORK/$name/home QX_CONFIG=$WORK/$name/config QX_RELAY=$RELAY_URL QX_NOP2P=1"
}

start_host() {
  local name=$1 display=$2
  shift 2
  # shellcheck disable=SC2046
  env $(instance_env "$name") DISPLAY="$display" QX_PASSWORD="$E2E_PASSWORD" "$@" \
    "$WORK/quorvantel" --headless >"$WORK/$name.log" 2>&1 &
  HOST_PID=$!
  PIDS+=("$HOST_PID")
  wait_for_line "$WORK/$name.log" '^ID [0-9]{9,10} \|' 30 || fail "host $name did not register at the relay"
  HOST_ID=$(grep -oE '^ID [0-9]+' "$WORK/$name.log" | head -n1 | cut -d' ' -f2)
}

start_drawer() {
  local name=$1 display=$2 mode=$3
  shift 3
  "$WORK/qx-test-drawer" --display "$display" --mode "$mode" "$@" >"$WORK/$name.log" 2>&1 &
  DRAWER_PID=$!
  PIDS+=("$DRAWER_PID")
  wait_for_line "$WORK/$name.log" '^ready ' 15 || fail "drawer $name did not draw"
}

start_bg() {
  local name=$1
  shift
  "$@" >"$WORK/$name.log" 2>&1 &
  BG_PID=$!
  PIDS+=("$BG_PID")
}

test_viewer() {
  local name=$1
  shift
  # shellcheck disable=SC2046
  env $(instance_env "$name") timeout 120 "$WORK/qx-test-viewer" "$@" >"$WORK/$name.log" 2>&1 </dev/null
  VIEWER_RC=$?
}

test_viewer_bg() {
  local name=$1
  shift
  # shellcheck disable=SC2046
  env $(instance_env "$name") "$WORK/qx-test-viewer" "$@" >"$WORK/$name.log" 2>&1 </dev/null &
  VIEWER_PID=$!
  PIDS+=("$VIEWER_PID")
}

cpu_ticks() {
  # Fields 14 and 15 of /proc/PID/stat; the name in field 2 may hold blanks, so cut after ')'.
  local rest
  rest=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  awk '{ print $12 + $13 }' <<<"$rest"
}

rss_kb() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null
}
