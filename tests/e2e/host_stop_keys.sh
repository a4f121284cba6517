#!/usr/bin/env bash
# A host that stops lets go of the keyboard. A viewer holds Shift, a letter, a character the
# host's layout lacks (typed through a spare key) and the left button; then the host is ended:
#  - by SIGTERM, SIGINT or SIGHUP (headless, as an agent, the window program): the session ends
#    in order within a few seconds: nothing stays held, the keyboard map is as before, the
#    viewer is told;
#  - by SIGKILL, which leaves everything held: the next start of a host on the same
#    configuration repairs it.
# The server's view comes from XQueryKeymap and XQueryPointer (qx-test-keystate), the
# keyboard map from `xmodmap -pke`.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init
need_tool xmodmap
KEYSTATE=${QX_BIN:-}/qx-test-keystate
[ -x "$KEYSTATE" ] || skip "qx-test-keystate missing in QX_BIN"

start_xvfb xhost
HOST_DISPLAY=$XDISPLAY
start_server relay

keystate() { DISPLAY="$HOST_DISPLAY" "$KEYSTATE"; }
keymap() { DISPLAY="$HOST_DISPLAY" xmodmap -pke; }
# Number of keys the server sees held.
held_keys() { keystate | awk '$1 == "keys" { print NF - 1 }'; }
held_buttons() { keystate | awk '$1 == "buttons" { print $2 }'; }

keymap >"$WORK/keymap-before.txt" || fail "xmodmap cannot read the keyboard map"
[ "$(held_keys)" = 0 ] || fail "keys are held before the test: $(keystate | tr '\n' ' ')"

# run_host NAME SWITCH...: a host on the test display; sets HOST_PID, HOST_ID.
run_host() {
  local name=$1
  shift
  rm -f "$WORK/$name.log"  # a host started again must not be taken for registered by its old log
  # A background job of a script starts with SIGINT ignored, which the host keeps so.
  # shellcheck disable=SC2046
  env --default-signal=INT $(instance_env "$name") DISPLAY="$HOST_DISPLAY" QX_PASSWORD="$E2E_PASSWORD" \
    "$WORK/quorvantel" "$@" >"$WORK/$name.log" 2>&1 &
  HOST_PID=$!
  PIDS+=("$HOST_PID")
  wait_for_line "$WORK/$name.log" '^ID [0-9]{9,10} \|' 30 || fail "host $name did not register at the relay"
  HOST_ID=$(grep -oE '^ID [0-9]+' "$WORK/$name.log" | tail -n1 | cut -d' ' -f2)
}

# hold NAME: a viewer of the current host presses Shift, "a", "é" and the left button and
# keeps them; waits until the server sees all of them held and the spare key mapped.
hold() {
  local name=$1 i keys
  test_viewer_bg "$name" "$HOST_ID" "$E2E_PASSWORD" --seconds 120 --timeout 150 \
    --send 'PointerAbs 5000 5000; KeyEvent 20 1 1; KeyEvent 97 0 1; KeyEvent 233 0 1; PointerButton 0 1'
  VIEWER=$VIEWER_PID
  wait_for_line "$WORK/$name.log" '^script sent ' 30 || fail "viewer $name did not send its keys"
  for ((i = 0; i < 50; i++)); do
    keys=$(held_keys)
    [ "${keys:-0}" -ge 3 ] && [ "$(held_buttons)" = 0x100 ] && break
    sleep 0.1
  done
  [ "${keys:-0}" -ge 3 ] || fail "the viewer's keys are not held on the host: $(keystate | tr '\n' ' ')"
  [ "$(held_buttons)" = 0x100 ] || fail "the left button is not held on the host: $(keystate | tr '\n' ' ')"
  keymap | cmp -s - "$WORK/keymap-before.txt" && fail "no spare key was mapped for é"
  echo "held by $name: $(keystate | tr '\n' ' ')"
}

# released WHAT: nothing held and the keyboard map as before.
released() {
  local state
  state=$(keystate | tr '\n' ' ')
  [ "$(held_keys)" = 0 ] || fail "after $1 keys stay held: $state"
  [ "$(held_buttons)" = 0x0 ] || fail "after $1 buttons stay held: $state"
  keymap >"$WORK/keymap-after.txt"
  diff "$WORK/keymap-before.txt" "$WORK/keymap-after.txt" >"$WORK/keymap-diff.txt" ||
    fail "after $1 the keyboard map differs: $(head -n 4 "$WORK/keymap-diff.txt" | tr '\n' ' ')"
  echo "after $1: $state, keyboard map as before"
}

# run_window NAME: the window program as the host; sets HOST_PID, HOST_ID from its own number.
run_window() {
  local name=$1 cap="$WORK/$1.capture"
  rm -f "$cap"
  # shellcheck disable=SC2046
  env --default-signal=INT $(instance_env "$name") DISPLAY="$HOST_DISPLAY" QX_PASSWORD="$E2E_PASSWORD" \
    QX_UI_CAPTURE="$cap" "$WORK/quorvantel" >"$WORK/$name.log" 2>&1 &
  HOST_PID=$!
  PIDS+=("$HOST_PID")
  wait_for_line "$cap" '[0-9]{3} [0-9]{3} [0-9]{3}' 30 || fail "window $name shows no own number"
  HOST_ID=$(grep -oE '[0-9]{1,3} [0-9]{3} [0-9]{3} [0-9]{3}|[0-9]{3} [0-9]{3} [0-9]{3}' "$cap" | head -n1 | tr -d ' ')
}

# ends_within PID SECONDS: the process has ended within that time.
ends_within() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# signal, the exit status expected (by the signal, or 0 where the window closes as asked), host
round=0
for row in "TERM signal --headless" "INT signal --headless --agent" "HUP signal --headless" \
  "TERM 0 window" "HUP signal window"; do
  read -r sig status switches <<<"$row"
  round=$((round + 1))
  if [ "$switches" = window ]; then
    run_window "host$round"
  else
    # shellcheck disable=SC2086
    run_host "host$round" $switches
  fi
  hold "viewer$round"
  kill -s "$sig" "$HOST_PID"
  ends_within "$HOST_PID" 8 || fail "SIG$sig: the host ($switches) still runs 8 s later"
  wait "$HOST_PID" 2>/dev/null
  rc=$?
  [ "$status" = signal ] && status=$((128 + $(kill -l "$sig")))
  [ "$rc" = "$status" ] || fail "SIG$sig: the host ($switches) ended with status $rc, not $status"
  released "SIG$sig ($switches)"
  wait_for_line "$WORK/viewer$round.log" 'Host hat die Sitzung beendet' 10 ||
    fail "SIG$sig: the viewer was not told that the host ended the session"
  kill "$VIEWER" 2>/dev/null
done

# SIGKILL leaves everything held; the next host on the same configuration repairs it.
run_host killed --headless
hold viewer-killed
kill -KILL "$HOST_PID"
wait "$HOST_PID" 2>/dev/null
[ "$(held_keys)" -ge 3 ] || fail "after SIGKILL nothing stayed held: the repair below proves nothing"
[ -s "$WORK/killed/config/spare_keys.txt" ] || fail "the spare key was not recorded in the configuration folder"
perm=$(stat -c %a "$WORK/killed/config/spare_keys.txt")
[ "$perm" = 600 ] || fail "spare_keys.txt has mode $perm, not 600"
kill "$VIEWER" 2>/dev/null
run_host killed --headless
released "SIGKILL and a new start"
[ -e "$WORK/killed/config/spare_keys.txt" ] && fail "the record of spare keys stays after the repair"
grep -q 'Eingabe repariert' "$WORK/killed/config/capture.log" || fail "the repair is not in the capture log"
echo "repair: $(grep 'Eingabe repariert' "$WORK/killed/config/capture.log" | tail -n1)"
echo "ok"
