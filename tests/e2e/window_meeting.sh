#!/usr/bin/env bash
# The meeting window end to end: the Meet page creates a meeting on the local server (clicks by
# xdotool); the meeting window opens on its pre-join screen with the synthetic camera's preview
# and joins; a native client sending the test picture joins the same room and its picture shows
# in a tile (pixels compared with the test picture's colour bars); a chat line typed in the window
# reaches a native client and that client's line shows in the window; leaving closes the window
# and no meeting thread stays behind. Prints the figures it measured.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/e2e.bash"
. "$here/lib/meet.bash"
. "$here/lib/window.bash"
e2e_init
need_tool xdotool import convert xsetroot
[ -n "${DISPLAY:-}" ] || skip "no display"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"
SHOTS=${QX_SHOTS:-}

start_meet_server srv
CAP="$WORK/capture.txt"
MCAP="$CAP.meet"
ENVS="$(meet_env gui) QX_SYNTHETIC_CAMERA=1 QX_UI_STATS=$WORK/stats.txt"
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
# native_bars FILE: how many of the native test picture's six bar colours cover at least 400
# pixels of the meeting window in the screenshot (the synthetic camera's colours are far apart).
native_bars() {
  convert "$1" -crop "920x600+$MX+$MY" +repage -format %c histogram:info:- | python3 -c '
import re, sys
bars = [(220, 40, 40), (220, 200, 40), (40, 200, 80), (40, 160, 220), (140, 60, 200), (230, 230, 230)]
counts = [0] * len(bars)
for line in sys.stdin:
    m = re.match(r"\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+)", line)
    if not m:
        continue
    n, rgb = int(m.group(1)), tuple(int(v) for v in m.group(2, 3, 4))
    for i, b in enumerate(bars):
        if sum((x - y) ** 2 for x, y in zip(rgb, b)) <= 14 ** 2:
            counts[i] += n
print(sum(1 for c in counts if c >= 400))'
}
eval "$(xdotool getwindowgeometry --shell "$MWID" | sed 's/^X=/MX=/; s/^Y=/MY=/' | grep -E '^M[XY]=')"

# A native client sending the test picture is in the room before the window joins.
meet_bg bild --meetbild "$ROOM" "$PASS" Bild 60
BILD=$MEET_PID
wait_for_line "$WORK/bild.log" '^EREIGNIS Antwort eingespielt$' 15 || fail "the native picture client did not join"
[ "$(native_bars "$WORK/prejoin_end.png")" -lt 3 ] || fail "the test picture's colours are on screen before the join"

t_join=$(date +%s%N)
xdotool mousemove --window "$MWID" 350 527 click 1
xdotool mousemove --window "$MWID" 460 200
found=0
for ((i = 0; i < 100; i++)); do
  import -window root "$WORK/poll.png" 2>/dev/null
  if [ "$(native_bars "$WORK/poll.png")" -ge 4 ]; then found=1; break; fi
  sleep 0.05
done
t_pic=$(date +%s%N)
[ "$found" = 1 ] || { cat "$MCAP"; fail "the native client's picture did not show in a tile"; }
echo "figure join_click_to_remote_picture_ms $(((t_pic - t_join) / 1000000))"
grep -q 'Verlassen' "$MCAP" || fail "the meeting view is not shown"
grep -qE '^Bild$|Bild$' "$MCAP" || fail "no tile named Bild"
shot meeting

# Chat both ways with a second native client.
meet_bg nativ --meettest "$ROOM" "$PASS" Nativ 40
NATIV=$MEET_PID
wait_for_line "$MCAP" '3 Teilnehmer' 15 || fail "the second native client is not counted"
xdotool mousemove --window "$MWID" 709 560 click 1
xdotool mousemove 5 5
wait_for_line "$MCAP" 'Hallo aus dem nativen Client' 10 || { cat "$MCAP"; fail "the native chat line did not show"; }
sleep 0.5
shot chat
cp "$WORK/chat.png" "$WORK/meeting_chat.png"
xdotool mousemove --window "$MWID" 728 507 click 1
sleep 0.3
xdotool type --delay 30 "Gruss aus dem Fenster"
xdotool key Return
xdotool mousemove --window "$MWID" 300 200
wait_for_line "$WORK/nativ.log" 'Chat \{ von: [0-9]+, text: "Gruss aus dem Fenster"' 10 || fail "the window's chat line did not reach the native client"
wait_for_line "$MCAP" 'Gruss aus dem Fenster' 5 || fail "the window does not show its own chat line"
# The others were told the typing began and, with the message sent, that it ended.
grep -qE 'Tippt \{ peer: [0-9]+, an: true \}' "$WORK/nativ.log" || fail "the native client was not told of the typing"
wait_for_line "$WORK/nativ.log" 'Tippt \{ peer: [0-9]+, an: false \}' 5 || fail "the typing flag was never taken back"

# Figures: CPU of the whole program with four in the meeting (a camera picture and a shared
# 1080p screen coming in), then with the window alone (nobody talking).
ticks() { awk '{print $14 + $15}' "/proc/$APP/stat"; }
hz=$(getconf CLK_TCK)
cpu5() {
  local t0 t1
  t0=$(ticks); sleep 5; t1=$(ticks)
  awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN{printf "%.1f", 100 * d / hz / 5}'
}
start_xvfb schirmx 1920x1080x24
DISPLAY=$XDISPLAY xsetroot -solid '#ff8000' || fail "xsetroot failed"
DISPLAY=$XDISPLAY meet_bg schirm --meetschirm "$ROOM" "$PASS" Schirm 30 0
SCHIRM=$MEET_PID
wait_for_line "$MCAP" '4 Teilnehmer' 15 || fail "the screen-sharing client is not counted"
wait_for_line "$WORK/schirm.log" '^EREIGNIS Antwort eingespielt, Bildschirm angemeldet$' 15 || fail "no shared screen"
xdotool mousemove 5 5
orange=0
for ((i = 0; i < 50; i++)); do
  import -window root "$WORK/meeting_screen.png" 2>/dev/null
  orange=$(convert "$WORK/meeting_screen.png" -crop "920x600+$MX+$MY" +repage -fuzz 6% -fill black +opaque '#ff8000' \
    -fill white -opaque '#ff8000' -format '%[fx:int(mean*w*h)]' info:)
  [ "$orange" -ge 20000 ] && break
  sleep 0.2
done
[ "$orange" -ge 20000 ] || fail "the shared screen is not shown (orange pixels: $orange)"
echo "figure meeting4_cpu_percent $(cpu5)"

# meet_threads: threads of the program that belong to a meeting.
meet_threads() { cat /proc/"$APP"/task/*/comm 2>/dev/null | grep -cE '^(meetsig|meetrtc|meetaudio|kamera|meetschirm)'; }
[ "$(meet_threads)" -gt 0 ] || fail "no meeting threads while joined (the check would prove nothing)"

kill "$BILD" "$NATIV" "$SCHIRM" 2>/dev/null
wait "$BILD" "$NATIV" "$SCHIRM" 2>/dev/null
wait_for_line "$MCAP" '1 Teilnehmer' 15 || fail "the native clients are still counted"
sleep 1
echo "figure alone_in_meeting_cpu_percent $(cpu5)"
# The same with the own camera off (the host's controls row has two buttons more).
cam_x=217
grep -q 'Alle stumm' "$MCAP" && cam_x=130
xdotool mousemove --window "$MWID" "$cam_x" 560 click 1
xdotool mousemove 5 5
sleep 2
echo "figure alone_camera_off_cpu_percent $(cpu5)"

# Leave: the window closes at once (camera, microphone and capture released; nothing left
# running on a pre-join screen).
xdotool mousemove --window "$MWID" 791 560 click 1
for ((i = 0; i < 50; i++)); do
  xdotool search --onlyvisible --name '^Quorvantel Meet$' >/dev/null 2>&1 || break
  sleep 0.1
done
xdotool search --onlyvisible --name '^Quorvantel Meet$' >/dev/null 2>&1 && { cat "$MCAP"; fail "leaving did not close the meeting window"; }
for ((i = 0; i < 50; i++)); do
  [ "$(meet_threads)" = 0 ] && break
  sleep 0.1
done
[ "$(meet_threads)" = 0 ] || { cat /proc/"$APP"/task/*/comm; fail "meeting threads still running after the window closed"; }
kill -0 "$APP" || fail "the program ended with the meeting window"
close_app
sed -n 's/^\(frame\|frames\)/figure \1/p' "$WORK/stats.txt"
if [ -n "$SHOTS" ]; then
  mkdir -p "$SHOTS"
  for s in prejoin meeting meeting_chat meeting_screen; do convert "$WORK/$s.png" -crop "920x600+$MX+$MY" +repage "$SHOTS/$s.png"; done
fi
echo "PASS"
