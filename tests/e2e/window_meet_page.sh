#!/usr/bin/env bash
# The Meet page of the real window with its meeting server down and, where the kept-rooms file
# should be, a FIFO or a link to /dev/zero: the window keeps drawing, the card says in a German
# sentence what is wrong (the library's own text only in the log), the file problem is said
# once, and the file is left as it was. The memory of the window stays that of a window.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/e2e.bash"
. "$here/lib/meet.bash"
. "$here/lib/window.bash"
e2e_init
need_tool xdotool
[ -n "${DISPLAY:-}" ] || skip "no display"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"
CAP="$WORK/capture.txt"

start_server srv  # the relay only: no meeting listener answers
for kind in fifo zero; do
  ENVS="$(meet_env "gui_$kind")"
  rooms="$WORK/gui_$kind/config/meet_rooms.json"
  case $kind in
    fifo) mkfifo "$rooms" ;;
    zero) ln -s /dev/zero "$rooms" ;;
  esac
  run_app "_$kind"
  t0=$(date +%s%N)
  until_shown 28 "$(sidebar_y 2)" 'Einem Meeting beitreten' || fail "$kind: the Meet page is not drawn"
  wait_for_line "$CAP" 'Meet-Server ist nicht erreichbar' 15 || { cat "$CAP"; fail "$kind: the server's failure is not said"; }
  t1=$(date +%s%N)
  echo "figure ${kind}_meet_page_drawn_ms $(((t1 - t0) / 1000000))"
  grep -q 'meet_rooms.json' "$CAP" || { cat "$CAP"; fail "$kind: the unreadable file is not reported"; }
  if grep -qE 'Failed to connect|connect to server|Connection refused' "$CAP"; then
    cat "$CAP"
    fail "$kind: the library's text is on the page"
  fi
  grep -qE 'Meeting-Liste nicht geladen: .*(connect|refused)' "$WORK/gui_$kind.log" ||
    fail "$kind: the library's text is not in the log"
  echo "figure ${kind}_window_rss_kb $(rss_kb "$APP")"
  case $kind in
    fifo) [ -p "$rooms" ] || fail "the FIFO was replaced" ;;
    zero) [ -L "$rooms" ] || fail "the link was replaced" ;;
  esac
  close_app
done
echo "PASS"
