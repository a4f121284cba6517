#!/usr/bin/env bash
# The devices page driven by clicks on the test display: a device added by number through the
# add dialog, then renamed in its edit form and marked favourite in its row menu; the captured
# text and partners.json follow each step, and the book is the same after a restart.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init
need_tool xdotool import python3
[ -n "${DISPLAY:-}" ] || skip "no display"
[ -x "$QX_BIN/qx-test-wmclose" ] || skip "qx-test-wmclose missing"

start_server relay
ENVS=$(instance_env gui)
CFG="$WORK/gui/config"
CAP="$WORK/capture.txt"

. "$(dirname "$0")/lib/window.bash"
# book_has ID NAME FAVOURITE: partners.json holds one live entry with that number, name and star.
book_has() {
  python3 - "$CFG/partners.json" "$@" <<'PY'
import json, sys
path, pid, name, fav = sys.argv[1:5]
entries = [e for e in json.load(open(path))["entries"] if e.get("id") == pid and not e.get("deleted")]
assert len(entries) == 1, entries
e = entries[0]
assert e.get("name") == name, e
assert bool(e.get("favorite")) == (fav == "true"), e
PY
}

run_app 1
until_shown 28 "$(sidebar_y 1)" '^0 Geräte' || fail "devices page not shown"

# Add: the plus button opens the dialog; number and name typed into its fields.
until_shown 1030 67 'Quorvantel-ID' || fail "the add dialog did not open"
type_field 550 238 "497 628 420" '^\{ 497 628 420 \}' || fail "the number field takes no text"
type_field 550 293 Kasse '^\{ Kasse \}' || fail "the name field takes no text"
sleep 0.3
until_shown 490 445 '^Kasse Offline 497 628 420' || fail "the added device is not listed"
grep -q '^1 Gerät\b' "$CAP" || fail "the header does not count the added device"
grep -q 'Quorvantel-ID' "$CAP" && fail "the add dialog stayed open"
book_has 497628420 Kasse false || fail "partners.json does not hold the added device"
shot added

# Edit: the details column's menu button opens the form; the new name is saved.
until_shown 1048 80 'Neuer Name' || fail "the edit form did not open"
grep -q '^{ Kasse }' "$CAP" || fail "the edit form does not show the stored name"
type_field 920 389 "Kasse Laden" '^\{ Kasse Laden \}' || fail "the name field of the form takes no text"
sleep 0.3
until_shown 905 609 '^Kasse Laden Offline 497 628 420' || fail "the new name is not listed"
grep -q 'Neuer Name' "$CAP" && fail "the edit form stayed open after saving"
book_has 497628420 "Kasse Laden" false || fail "partners.json does not hold the new name"
shot renamed

# Favourite: the row's menu, "Als Favorit".
until_shown 769 155 'Als Favorit' || fail "the row menu did not open"
for try in 1 2 3; do
  click 800 221
  wait_for_line "$CAP" '^Favoriten  1' 4 && break
  grep -q 'Als Favorit' "$CAP" || click 769 155
done
wait_for_line "$CAP" '^Favoriten  1' 1 || fail "the device is not in the favourites group"
book_has 497628420 "Kasse Laden" true || fail "partners.json does not mark the favourite"
shot favourite
close_app

run_app 2
until_shown 28 "$(sidebar_y 1)" '^1 Gerät\b' || fail "devices page not shown after the restart"
grep -q '^Favoriten  1' "$CAP" || fail "the favourite is gone after the restart"
grep -q '^Kasse Laden Offline 497 628 420' "$CAP" || fail "the new name is gone after the restart"
close_app
echo "PASS"
