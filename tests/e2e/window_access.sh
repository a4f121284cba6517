#!/usr/bin/env bash
# The access request dialog of a GUI host: a second process asks ("--ask"); the window shows
# "Verbindungsanfrage" with the session code and a countdown; "Zulassen" lets the session in,
# "Ablehnen" turns the next request away.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init
need_tool xdotool import convert
[ -n "${DISPLAY:-}" ] || skip "no display"

start_server relay
CAP="$WORK/capture.txt"
# shellcheck disable=SC2046
env $(instance_env gui) QX_UI_CAPTURE="$CAP" "$WORK/quorvantel" >"$WORK/gui.log" 2>&1 &
PIDS+=("$!")
wait_for_line "$CAP" '[0-9]{3} [0-9]{3} [0-9]{3}' 30 || fail "the window shows no own number"
GUI_ID=$(grep -oE '[0-9]{1,3} [0-9]{3} [0-9]{3} [0-9]{3}|[0-9]{3} [0-9]{3} [0-9]{3}' "$CAP" | head -n1 | tr -d ' ')
WID=$(xdotool search --sync --onlyvisible --name '^Quorvantel$' | head -n1)
[ -n "$WID" ] || fail "main window not found"
eval "$(xdotool getwindowgeometry --shell "$WID")"  # X, Y, WIDTH, HEIGHT
echo "GUI host number: $GUI_ID"

# accent_button_at: the first accent-coloured pixel inside the dialog's area (the centre of
# the window), as "x y" on the screen.
accent_in_dialog() {
  xdotool mousemove 1 1  # a hovered button is drawn lighter
  sleep 0.4
  import -window root "$WORK/dialog.png" || fail "screenshot failed"
  local left=$((X + WIDTH / 2 - 220)) top=$((Y + HEIGHT / 2 - 20))
  local first
  # The button's top: the first row with a long run of accent pixels that goes on for a few
  # rows (the code is accent-coloured text, but short; the frame's border is one row).
  first=$(convert "$WORK/dialog.png" -crop "440x140+$left+$top" +repage txt:- | grep -i '#2F86FF' | cut -d: -f1 |
    awk -F, '{ n[$2]++; if (!($2 in x)) x[$2] = $1 }
      END { for (y in n) if (n[y] > 100 && n[y + 5] > 100) print y, x[y] }' | sort -n | head -n1)
  [ -n "$first" ] || fail "no accent-coloured button in the dialog"
  read -r fy fx <<<"$first"
  echo "$((left + fx)) $((top + fy))"
}

# ask NAME: a command-line viewer asking for one picture, in the background.
ask() {
  # shellcheck disable=SC2046
  env $(instance_env "$1") timeout 90 "$WORK/quorvantel" --ask "$GUI_ID" 1 >"$WORK/$1.log" 2>&1 &
  ASK_PID=$!
  PIDS+=("$ASK_PID")
  wait_for_line "$CAP" 'Verbindungsanfrage' 20 || fail "no access request dialog"
  wait_for_line "$CAP" 'noch [0-9]+ s' 5 || fail "no countdown in the dialog"
  sleep 0.5
}

# Allow: "Zulassen" is the dialog's accent-coloured button.
ask allowed
code=$(grep -A3 'Sitzungscode' "$CAP" | grep -oE '^[0-9]{4}$' | head -n1)
echo "dialog code: ${code:-?}"
read -r bx by <<<"$(accent_in_dialog)"
xdotool mousemove "$((bx + 12))" "$((by + 12))" click 1
wait_for_line "$WORK/allowed.log" '^OK:' 30 || fail "the allowed viewer got no picture"
if [ -n "$code" ]; then grep -q "Code $code" "$WORK/allowed.log" || fail "the viewer's code differs from the dialog's"; fi
wait "$ASK_PID"
echo "allow: $(grep '^OK:' "$WORK/allowed.log")"
for ((i = 0; i < 100; i++)); do grep -q 'Verbindungsanfrage' "$CAP" || break; sleep 0.1; done
grep -q 'Verbindungsanfrage' "$CAP" && fail "the dialog stayed after the answer"

# Decline: "Ablehnen" lies right of "Zulassen" (200 points wide, 8 points apart).
ask declined
read -r bx by <<<"$(accent_in_dialog)"
xdotool mousemove "$((bx + 200 + 8 + 40))" "$((by + 14))" click 1
wait_for_line "$WORK/declined.log" 'abgelehnt' 15 || fail "the viewer did not learn of the decline"
wait "$ASK_PID"
rc=$?
[ "$rc" != 0 ] || fail "the declined viewer ended with status 0"
grep -q '^OK:' "$WORK/declined.log" && fail "the declined viewer got a picture"
echo "decline: status $rc, $(tail -n1 "$WORK/declined.log")"
for ((i = 0; i < 100; i++)); do grep -q 'Verbindungsanfrage' "$CAP" || break; sleep 0.1; done
grep -q 'Verbindungsanfrage' "$CAP" && fail "the dialog stayed after declining"
echo "PASS"
