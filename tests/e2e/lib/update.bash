# Helpers of the update and maintenance end-to-end tests (sourced): a work folder with copies
# of the binaries, the local server serving a release, and program copies in folders of their
# own. Everything started here is stopped by the EXIT trap.
#
#   upd_init                          work folder, binaries copied, trap
#   fail TEXT                         prints the logs and ends the test
#   serve_release NAME FILE VERSION [SWITCH...]  server with a release; sets UPDATE_URL, SERVER_PID
#   stop_server                       stops the last server
#   fresh_copy DIR                    a copy of the program in WORK/DIR; prints its path
#   run_prog EXE ARGS...              the program with its own HOME/QX_CONFIG; output in OUT, status in RC
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/skip.bash"

PIDS=()
WORK=
SERVER_PID=

upd_init() {
  local b
  for b in quorvantel quorvantel-server; do
    [ -x "${QX_BIN:-}/$b" ] || skip "$b missing"
  done
  WORK=$(mktemp -d /tmp/qx-e2e-upd.XXXXXX)
  trap 'upd_cleanup' EXIT
  trap 'exit 1' INT TERM
  cp "$QX_BIN/quorvantel" "$QX_BIN/quorvantel-server" "$WORK/"
  mkdir -p "$WORK/home" "$WORK/config"
  touch "$WORK/config/noupdate"
}

upd_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "$WORK" ] && rm -rf "$WORK"
}

fail() {
  local f
  echo "FAILED: $*"
  echo "--- last output"; printf '%s\n' "${OUT:-}"
  for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
  exit 1
}

wait_line() {
  local file=$1 pattern=$2 i
  for ((i = 0; i < 100; i++)); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

serve_release() {
  local name=$1 file=$2 version=$3
  shift 3
  "$WORK/quorvantel-server" --relay 127.0.0.1:0 --state "$WORK/$name-state.json" \
    --update-package "$file" --update-version "$version" "$@" >"$WORK/$name.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_line "$WORK/$name.log" '^update: http://' || fail "server $name did not start"
  UPDATE_URL=$(sed -n 's/^update: //p' "$WORK/$name.log" | head -n1)
}

stop_server() {
  [ -n "$SERVER_PID" ] && { kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null; }
  SERVER_PID=
}

fresh_copy() {
  rm -rf "${WORK:?}/$1"
  mkdir -p "$WORK/$1"
  cp "$WORK/quorvantel" "$WORK/$1/quorvantel"
  echo "$WORK/$1/quorvantel"
}

run_prog() {
  local exe=$1
  shift
  OUT=$(HOME="$WORK/home" QX_CONFIG="$WORK/config" QX_UPDATE_URL="${UPDATE_URL:-http://127.0.0.1:9/qx/version}" \
    QX_RELAY=ws://127.0.0.1:9/qx/ws timeout 120 "$exe" "$@" 2>&1)
  RC=$?
}
