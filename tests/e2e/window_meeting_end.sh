#!/usr/bin/env bash
# How a meeting in the window ends, read from what the window drew: a wrong password (the
# meeting number typed with blanks) brings the pre-join screen back with the server's reason;
# a host that ends the meeting ends it for the window too, whose camera then waits for the next
# join; a server that stops answering is shown as lost within seconds, by the link's own
# keep-alive. Never "verbunden" for a meeting that is not held.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/e2e.bash"
. "$here/lib/meet.bash"
. "$here/lib/window.bash"
e2e_init
need_tool xdotool import python3
[ -n "${DISPLAY:-}" ] || skip "no display"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"
CAP="$WORK/capture.txt"
MCAP="$CAP.meet"

start_meet_server srv 600601602:geheim
SERVER=$SERVER_PID
ENVS="$(meet_env gui) QX_SYNTHETIC_CAMERA=1"
run_app 1

# not_held: fails when the meeting window claims a meeting.
not_held() {
  if grep -qE 'direkt verbunden|Medien verbinden|verbinde …|Teilnehmer$' "$MCAP"; then
    cat "$MCAP"
    fail "$1: the window shows a meeting that is not held"
  fi
}

# 1. A wrong password; the number typed as "600 601 602" still finds the room.
join_from_meet_page "600 601 602" falsch
wait_for_line "$MCAP" 'Falsches Meeting-Passwort' 15 || { cat "$MCAP"; fail "the refusal is not shown"; }
grep -q 'Jetzt beitreten' "$MCAP" || fail "no way to try again after the refusal"
sleep 1
not_held "wrong password"
"$QX_BIN/qx-test-wmclose" "$MWID"
for _ in $(seq 50); do xdotool search --onlyvisible --name '^Quorvantel Meet$' >/dev/null 2>&1 || break; sleep 0.1; done

# 2. The host (a small signalling peer) ends the meeting once the window is in.
python3 "$here/lib/meet_peer.py" host "$MEET_URL" 600601602 geheim >"$WORK/host.log" 2>&1 &
HOST=$!
PIDS+=("$HOST")
wait_for_line "$WORK/host.log" 'EREIGNIS welcome' 15 || fail "the host did not join"
join_from_meet_page "600-601-602" geheim
wait_for_line "$WORK/host.log" '^BEENDET' 20 || { cat "$MCAP"; fail "the window never joined the host's meeting"; }
wait_for_line "$MCAP" 'Der Gastgeber hat das Meeting beendet' 10 || { cat "$MCAP"; fail "the end is not shown"; }
grep -q 'Jetzt beitreten' "$MCAP" || fail "no pre-join screen after the end"
sleep 1
not_held "ended by the host"
# The end was not the window's choice: its camera stays off until it joins again.
grep -q 'Kamera startet beim Beitreten' "$MCAP" || { cat "$MCAP"; fail "the camera came back on after the end"; }

# 3. The window alone in the meeting; then the server stops answering (no connection closes).
press_join
wait_for_line "$MCAP" 'Verlassen' 15 || { cat "$MCAP"; fail "the window did not join again"; }
wait_for_line "$MCAP" 'direkt verbunden' 15 || { cat "$MCAP"; fail "the media did not connect"; }
t0=$(date +%s%N)
kill -STOP "$SERVER"
found=0
for ((i = 0; i < 300; i++)); do
  grep -q 'Verbindung zum Meeting-Server verloren' "$MCAP" && { found=1; break; }
  sleep 0.1
done
t1=$(date +%s%N)
kill -CONT "$SERVER"
[ "$found" = 1 ] || { cat "$MCAP"; fail "the lost server is not shown"; }
echo "figure server_stopped_to_shown_ms $(((t1 - t0) / 1000000))"
grep -q 'Jetzt beitreten' "$MCAP" || fail "no pre-join screen after the loss"
sleep 1
not_held "server lost"
"$QX_BIN/qx-test-wmclose" "$MWID"
close_app
echo "PASS"
