# Helpers of the meeting end-to-end tests (sourced after e2e.bash): the local server with its
# meeting listener, and the program's meeting test modes in their own instance environments.
#
#   start_meet_server NAME ROOM:PASSWORD...  relay plus meeting listener; sets MEET_URL
#   meet_run NAME SECONDS ARG...             quorvantel to its end (killed after SECONDS); MEET_RC
#   meet_bg NAME ARG...                      the same in the background; sets MEET_PID
#   field NAME KEY                           the number after "KEY=" in NAME.log
# shellcheck disable=SC2034

start_meet_server() {
  local name=$1 r
  shift
  local rooms=()
  for r in "$@"; do rooms+=(--room "$r"); done
  start_server "$name" --meet 127.0.0.1:0 "${rooms[@]}"
  wait_for_line "$WORK/$name.log" '^meet: http://' 15 || fail "meeting listener of $name did not start"
  MEET_URL=$(grep -oE '^meet: http://[^ ]+' "$WORK/$name.log" | head -n1 | cut -d' ' -f2)
}

meet_env() {
  echo "$(instance_env "$1") QX_MEET=${MEET_URL:-http://127.0.0.1:1} QX_RTC_HOST=127.0.0.1"
}

meet_run() {
  local name=$1 limit=$2
  shift 2
  # shellcheck disable=SC2046
  env $(meet_env "$name") timeout "$limit" "$WORK/quorvantel" "$@" >"$WORK/$name.log" 2>&1 </dev/null
  MEET_RC=$?
}

meet_bg() {
  local name=$1
  shift
  # shellcheck disable=SC2046
  env $(meet_env "$name") "$WORK/quorvantel" "$@" >"$WORK/$name.log" 2>&1 </dev/null &
  MEET_PID=$!
  PIDS+=("$MEET_PID")
}

field() {
  grep -oE "(^| )$2=[0-9.]+" "$WORK/$1.log" | tail -n1 | cut -d= -f2
}

# expect_line NAME REGEX: fails the test when NAME.log has no matching line.
expect_line() {
  grep -qE -- "$2" "$WORK/$1.log" || fail "$1: no line matching '$2'"
}
