#!/usr/bin/env bash
# The Devices and settings pages on the test display: a book of 200 devices is listed and its
# frame times printed; the search field filters it; the settings page shows its tabs, and its
# idle CPU is printed; the language kept in appearance.json is used at the next start.
. "$(dirname "$0")/session_lib.bash"
command -v xdotool >/dev/null && command -v import >/dev/null || skip "xdotool or import is not installed"
[ -n "${DISPLAY:-}" ] || skip "no display (DISPLAY unset): run under scripts/testenv"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"

start_server relay
ENVS=$(instance_env app)
CFG="$WORK/app/config"
python3 - "$CFG/partners.json" <<'PY'
import json, sys, time
now = int(time.time())
entries = [{"id": str(100000000 + i * 7), "name": f"Gerät {i:03d}", "last": now - i * 600, "count": i, "seconds": 0,
            "favorite": i % 25 == 0, "group": "Büro" if i % 3 == 0 else "", "note": "", "at": now, "deleted": False}
           for i in range(200)]
open(sys.argv[1], "w").write(json.dumps({"version": 1, "entries": entries}, indent=2))
PY

CAP="$WORK/capture.txt"
run_app() {
  rm -f "$CAP"  # the capture of an earlier run must not count
  env $ENVS QX_UI_CAPTURE="$CAP" QX_UI_STATS="$WORK/stats$1.txt" "$WORK/quorvantel" >"$WORK/app$1.log" 2>&1 &
  APP=$!
  PIDS+=($APP)
  wait_for "$CAP" '[0-9]{3} [0-9]{3} [0-9]{3}' 20 || fail "no own number in the header"
  WID=$(xdotool search --sync --onlyvisible --name '^Quorvantel$' | head -n1)
  [ -n "$WID" ] || fail "main window not found"
  xdotool windowfocus --sync "$WID" 2>/dev/null || true
}
close_app() {
  "$QX_BIN/qx-test-wmclose" "$WID" || fail "close message not sent"
  for _ in $(seq 100); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$APP" 2>/dev/null && fail "process still running after the window closed"
  wait "$APP" || fail "exit status $?"
}
item_y() { echo $((54 + 17 + $1 * 38)); }
click_item() {
  xdotool mousemove --window "$WID" 28 "$(item_y "$1")" click 1
  xdotool mousemove --window "$WID" 600 700
  sleep 0.3
}
# open_page INDEX PATTERN: clicks the sidebar item until the page's text shows (a click that
# arrives before the window takes input is repeated).
open_page() {
  local try
  for try in 1 2 3; do
    click_item "$1"
    wait_for "$CAP" "$2" 4 && return 0
  done
  return 1
}
shot() { import -window root "$WORK/$1.png" || fail "screenshot failed"; }

run_app 1
open_page 1 '200 Geräte' || fail "the devices page does not count 200 devices"
grep -q 'Favoriten  8' "$CAP" || fail "favourites group missing"
grep -q 'Büro  67' "$CAP" || fail "folder count missing"
shot devices
# Scroll the list for a while so that the frame times cover the full page.
for _ in $(seq 20); do xdotool mousemove --window "$WID" 500 400 click 5; sleep 0.05; done

# Add a device by number: type it into the search field, then the plus button.
xdotool mousemove --window "$WID" 330 30 click 1
xdotool type --delay 20 "497 628 420"
sleep 0.3
wait_for "$CAP" 'Kein Gerät passt zur Suche' 5 || fail "search does not filter"
shot search
open_page 3 'Allgemein' || fail "settings page not shown"
grep -q 'Name in fremden Listen' "$CAP" || fail "general tab missing"
shot settings
xdotool mousemove 1900 1060
sleep 1
ticks() { awk '{print $14 + $15}' "/proc/$APP/stat"; }
t0=$(ticks); sleep 5; t1=$(ticks)
hz=$(getconf CLK_TCK)
echo "figure settings_idle_cpu_percent $(awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN{printf "%.2f", 100 * d / hz / 5}')"
close_app
sed 's/^/figure devices_run /' "$WORK/stats1.txt" 2>/dev/null

# The language is kept in appearance.json and read at the next start.
python3 - "$CFG/appearance.json" <<'PY'
import json, sys
try:
    a = json.load(open(sys.argv[1]))
except Exception:
    a = {}
a["lang"] = "en"
open(sys.argv[1], "w").write(json.dumps(a))
PY
run_app 2
open_page 3 'General' || fail "English settings not shown after the restart"
grep -q 'Name others see' "$CAP" || fail "English general tab missing"
shot settings_en
close_app
echo "PASS"
