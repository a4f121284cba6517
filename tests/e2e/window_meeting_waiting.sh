#!/usr/bin/env bash
# The meeting window and the waiting room: with the waiting room on, the window joins a room a
# native host already holds. While the host is not told (the server drops the notice), the
# window shows the waiting screen and its cancel button leaves the room; with the notice, the
# host admits the window, which then shows the meeting with the host in it.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/e2e.bash"
. "$here/lib/meet.bash"
. "$here/lib/window.bash"
e2e_init
need_tool xdotool import convert
[ -n "${DISPLAY:-}" ] || skip "no display"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"
SHOTS=${QX_SHOTS:-}
CAP="$WORK/capture.txt"
MCAP="$CAP.meet"

# room_with_host SERVER ROOM HOST [SWITCH...]: a server whose rooms start with the waiting room
# on, and a native host holding ROOM (password "geheim"); sets MEET_URL and HOST_PID.
room_with_host() {
  local server=$1 room=$2 host=$3
  shift 3
  start_server "$server" --meet 127.0.0.1:0 --room "$room:geheim" --waiting-room "$@"
  wait_for_line "$WORK/$server.log" '^meet: http://' 15 || fail "meeting listener did not start"
  MEET_URL=$(grep -oE '^meet: http://[^ ]+' "$WORK/$server.log" | head -n1 | cut -d' ' -f2)
  meet_bg "$host" --meettest "$room" geheim Gastgeberin 60
  HOST_PID=$MEET_PID
  wait_for_line "$WORK/$host.log" 'EREIGNIS Willkommen' 15 || fail "the native host did not join"
}

# 1. The host never hears of the window: it waits until it cancels.
room_with_host srvw 300 host1 --meet-drop lobby-add
HOST1=$HOST_PID
ENVS="$(meet_env gui1) QX_SYNTHETIC_CAMERA=1"
run_app 1
join_from_meet_page 300 geheim
wait_for_line "$MCAP" '^Abbrechen' 15 || { cat "$MCAP"; fail "no waiting screen"; }
grep -q 'Bitte kurz warten' "$MCAP" || fail "the waiting screen has no title"
sleep 0.5
shot waiting
# The cancel button lies at the bottom of the centred card.
xdotool mousemove --window "$MWID" 460 355 click 1
xdotool mousemove --window "$MWID" 460 100
wait_for_line "$MCAP" 'Bereit zum Beitreten' 10 || { cat "$MCAP"; fail "cancelling did not leave the waiting room"; }
grep -q 'Jetzt beitreten' "$MCAP" || fail "no join button after cancelling"
"$QX_BIN/qx-test-wmclose" "$MWID"
close_app
kill "$HOST1" 2>/dev/null

# 2. The host hears of the window and admits it.
room_with_host srva 400 host2
HOST2=$HOST_PID
ENVS="$(meet_env gui2) QX_SYNTHETIC_CAMERA=1"
run_app 2
join_from_meet_page 400 geheim
wait_for_line "$WORK/host2.log" 'EREIGNIS WarteDazu' 15 || fail "the host was not told of the waiting window"
wait_for_line "$MCAP" 'Verlassen' 15 || { cat "$MCAP"; fail "the admitted window shows no meeting"; }
wait_for_line "$MCAP" 'Gastgeberin' 10 || { cat "$MCAP"; fail "the host is not in the meeting view"; }
wait_for_line "$WORK/host2.log" 'EREIGNIS Dazu' 10 || fail "the host did not see the window come in"
"$QX_BIN/qx-test-wmclose" "$MWID"
wait_for_line "$WORK/host2.log" 'EREIGNIS Weg' 10 || fail "closing the meeting window did not leave the meeting"
close_app
kill "$HOST2" 2>/dev/null
if [ -n "$SHOTS" ]; then
  mkdir -p "$SHOTS"
  convert "$WORK/waiting.png" -crop "920x600+$MX+$MY" +repage "$SHOTS/waiting.png"
fi
echo "PASS"
