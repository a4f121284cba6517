#!/usr/bin/env bash
# The meeting window end to end: the Meet page creates a meeting on the local server (clicks by
# xdotool); the meeting window opens on its pre-join screen with the synthetic camera's preview
# and joins; a native client sending the test picture joins the same room and its picture shows
# in a tile (pixels compared with the test picture's colour bars); a chat line typed in the window
# reaches a native client and that client's line shows in the window; the window leaves and
# closes and no meeting thread stays behind. Prints the figures it measured.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/e2e.bash"
. "$here/lib/meet.bash"
. "$here/lib/window.bash"
e2e_init
need_tool xdotool import convert
[ -n "${DISPLAY:-}" ] || skip "no display"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"
SHOTS=${QX_SHOTS:-}

start_meet_server srv
CAP="$WORK/capture.txt"
MCAP="$CAP.meet"
ENVS="$(meet_env gui) QX_SYNTHETIC_CAMERA=1"
run_app 1

# Meet page, then "Meeting starten".
until_shown 28 "$(sidebar_y 2)" 'Neues Meeting' || fail "Meet page not shown"
shot meetpage
echo "work folder: $WORK"
until_shown 135 141 'Einladung kopieren' || { cat "$CAP"; fail "no meeting created"; }
# The card below the title field shows the new meeting's number and password.
ROOM=$(grep -m1 -A1 '^Meeting-ID$' "$CAP" | tail -n1)
PASS=$(grep -m1 -A1 '^Passwort$' "$CAP" | tail -n1)
[[ "$ROOM" =~ ^[0-9]+$ ]] && [ -n "$PASS" ] || { cat "$CAP"; fail "no meeting number and password on the card"; }
echo "room: $ROOM"
wait_for_line "$MCAP" 'Bereit zum Beitreten' 15 || fail "the meeting window shows no pre-join screen"
MWID=$(xdotool search --sync --onlyvisible --name '^Quorvantel Meet$' | head -n1)
[ -n "$MWID" ] || fail "meeting window not found"
wait_for_line "$MCAP" 'Kamera: ' 15 || { cat "$MCAP"; fail "the preview camera did not start"; }
sleep 1
shot prejoin
# The card is taller than the window: scroll to its end, where the join button is.
xdotool mousemove --window "$MWID" 460 300
for _ in 1 2 3 4 5 6; do xdotool click 5; sleep 0.05; done
sleep 0.5
shot prejoin_end
