#!/usr/bin/env bash
# The settings page driven by clicks on the test display: a permanent password typed into the
# access tab is kept in passwords.json (0600) and lets a command-line viewer into this window's
# host through the local relay; the language picked in the general tab switches the texts at
# once and is used again after a restart.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init
need_tool xdotool import python3
[ -n "${DISPLAY:-}" ] || skip "no display"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"

start_server relay
ENVS=$(instance_env gui)
CFG="$WORK/gui/config"
CAP="$WORK/capture.txt"
PERM=Feld-Passwort-42

. "$(dirname "$0")/lib/window.bash"

# 1. A permanent password typed into the access tab.
run_app 1
GUI_ID=$(grep -oE '[0-9]{1,3} [0-9]{3} [0-9]{3} [0-9]{3}|[0-9]{3} [0-9]{3} [0-9]{3}' "$CAP" | head -n1 | tr -d ' ')
echo "window host number: $GUI_ID"
until_shown 28 "$(sidebar_y 3)" 'Allgemein' || fail "settings page not shown"
until_shown 150 "$(tab_y 1)" 'Feste Passwörter' || fail "access tab not shown"
grep -q 'Noch keine festen Passwörter' "$CAP" || fail "a fresh host already lists permanent passwords"
type_field 330 288 Werkstatt '^\{ Werkstatt \}' || fail "the label field takes no text"
type_field 480 288 "$PERM" '!\{ Passwort \}' || fail "the password field takes no text"
sleep 0.3
for try in 1 2 3; do
  click 586 288
  wait_for_line "$CAP" '^\{ Werkstatt \}' 4 && break
done
wait_for_line "$CAP" '^\{ Werkstatt \}' 1 || fail "the new password's row is not listed"
grep -q "$PERM" "$CAP" && fail "the password is shown in clear text"
grep -q '••••' "$CAP" || fail "the password row shows no bullets"
shot access
[ -f "$CFG/passwords.json" ] || fail "passwords.json not written"
mode=$(stat -c %a "$CFG/passwords.json")
[ "$mode" = 600 ] || fail "passwords.json has mode $mode"
python3 - "$CFG/passwords.json" "$PERM" <<'PY' || fail "passwords.json does not hold the new entry"
import json, sys
data = json.load(open(sys.argv[1]))
entries = data if isinstance(data, list) else data.get("entries", data)
print("passwords.json:", json.dumps(entries, ensure_ascii=False).replace(sys.argv[2], "<pw>"))
assert any(isinstance(e, dict) and e.get("pw") == sys.argv[2] and e.get("label") == "Werkstatt" for e in entries), entries
PY

viewer() {
  local name=$1
  shift
  # shellcheck disable=SC2046
  env $(instance_env "$name") timeout 60 "$WORK/quorvantel" "$@" >"$WORK/$name.log" 2>&1 </dev/null
  VIEWER_RC=$?
}
viewer wrong --connect "$GUI_ID" Falsches-Passwort-1 1
[ "$VIEWER_RC" != 0 ] || fail "a wrong password got in"
grep -q '^FAIL: Fehler: Passwort falsch$' "$WORK/wrong.log" || fail "wrong password: output"
viewer perm --connect "$GUI_ID" "$PERM" 1
[ "$VIEWER_RC" = 0 ] || fail "the permanent password did not let the viewer in (status $VIEWER_RC)"
grep -qE '^OK: [0-9]+ Frames' "$WORK/perm.log" || fail "no pictures with the permanent password"
grep -q "^Transport: Relay (" "$WORK/perm.log" || fail "the viewer did not go through the relay"
echo "permanent password: $(grep '^OK:' "$WORK/perm.log")"
close_app

# 2. The language picked in the general tab's list.
run_app 2
until_shown 28 "$(sidebar_y 3)" 'Allgemein' || fail "settings page not shown after the restart"
until_shown 150 "$(tab_y 0)" 'Name in fremden Listen' || fail "general tab not shown"
grep -q '^{ Deutsch }' "$CAP" || fail "the language list does not show German first"
for try in 1 2 3; do
  xdotool mousemove --window "$WID" 350 158 click 1
  sleep 0.6
  click 330 207  # "English", the second row of the open list
  wait_for_line "$CAP" 'Name others see' 4 && break
done
wait_for_line "$CAP" 'Name others see' 1 || fail "the texts did not switch to English"
grep -q '^{ English }' "$CAP" || fail "the language list does not show English"
grep -q '^General$' "$CAP" || fail "the tab column is not in English"
shot general_en
python3 - "$CFG/appearance.json" <<'PY' || fail "appearance.json does not keep the language"
import json, sys
assert json.load(open(sys.argv[1])).get("lang") == "en"
PY
close_app
run_app 3
until_shown 28 "$(sidebar_y 3)" 'General' || fail "English settings not shown after the restart"
grep -q 'Name others see' "$CAP" || fail "English general tab missing after the restart"
grep -q 'Allgemein\|Sprache' "$CAP" && fail "German texts left after the restart"
# The permanent password typed in the first run is still listed.
until_shown 150 "$(tab_y 1)" 'Permanent passwords' || fail "access tab not shown in English"
grep -q '^{ Werkstatt }' "$CAP" || fail "the permanent password is gone after the restart"
shot access_en
close_app
echo "PASS"
