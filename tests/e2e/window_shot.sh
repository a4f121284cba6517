#!/usr/bin/env bash
# "--shot" on the test display: every page, every settings tab and every meeting scene is
# photographed into a JPEG of the window's size, and each picture is compared with the page it
# names: by the text the window drew in its last frame and by a few pixels of the theme.
. "$(dirname "$0")/session_lib.bash"
[ -n "${DISPLAY:-}" ] && command -v convert >/dev/null && command -v identify >/dev/null || { echo "no display or image tools"; exit 77; }

start_server relay

ACCENT="47,134,255"   # the default palette's accent: the sidebar's selection bar
SIDEBAR="27,30,39"
PAGE_BG="20,21,26"

# near FILE X Y R,G,B: the pixel is within 8 of the colour in every channel (JPEG noise).
near() {
  local got
  got=$(convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:)
  python3 - "$got" "$4" <<'PY'
import sys
a = [int(v) for v in sys.argv[1].split(",")]; b = [int(v) for v in sys.argv[2].split(",")]
sys.exit(0 if all(abs(x - y) <= 8 for x, y in zip(a, b)) else 1)
PY
}

# share FILE R,G,B: per mille of the picture's pixels within 12 of the colour.
share() {
  convert "$1" -depth 8 rgb:- | python3 -c '
import sys
data = sys.stdin.buffer.read(); c = [int(v) for v in sys.argv[1].split(",")]
n = len(data) // 3; hit = 0
for i in range(0, n * 3, 3):
    if abs(data[i] - c[0]) <= 12 and abs(data[i + 1] - c[1]) <= 12 and abs(data[i + 2] - c[2]) <= 12: hit += 1
print(hit * 1000 // max(n, 1))' "$2"
}

N=0
# shoot NAME ARGS...: one run; sets PIC and CAP.
shoot() {
  local name=$1; shift
  N=$((N + 1))
  PIC="$WORK/$name.jpg"
  CAP="$WORK/$name.txt"
  env $(instance_env "shot$N") QX_UI_CAPTURE="$CAP" timeout 60 "$WORK/quorvantel" --shot "$PIC" "$@" >"$WORK/$name.log" 2>&1
  local status=$?
  [ "$status" = 0 ] || fail "$name: status $status"
  grep -qx "SHOT 1180x800 -> $PIC" "$WORK/$name.log" || fail "$name: no SHOT line"
  [ "$(identify -format '%m %wx%h' "$PIC")" = "JPEG 1180x800" ] || fail "$name: picture is $(identify -format '%m %wx%h' "$PIC")"
  [ -s "$CAP" ] || fail "$name: no captured text"
}
has() { grep -qF -- "$2" "$CAP" || fail "$1: '$2' not drawn"; }
hasnt() { ! grep -qF -- "$2" "$CAP" || fail "$1: '$2' drawn"; }

# Sidebar items: 38 points apart from y = 54 (34 high); the bar 4 to 7 points left of them.
item_y() { echo $((54 + 17 + $1 * 38)); }
selected() {  # NAME ITEM: the bar at this item only
  local k
  for k in 0 1 2 3; do
    if [ "$k" = "$2" ]; then near "$PIC" 4 "$(item_y "$k")" "$ACCENT" || fail "$1: no selection bar at item $k"
    else ! near "$PIC" 4 "$(item_y "$k")" "$ACCENT" || fail "$1: selection bar at item $k"; fi
  done
  near "$PIC" 28 500 "$SIDEBAR" || fail "$1: sidebar colour"
}

# Pages ("--view"), with and without the example data and the knock.
shoot start --demo
has start "Anderen PC steuern"; has start "497 628 420"; has start "Buero-PC"; hasnt start "NAME STATUS ID"
selected start 0; near "$PIC" 600 700 "$PAGE_BG" || fail "start: page background"
shoot plain
hasnt plain "Buero-PC"; has plain "Anderen PC steuern"; selected plain 0
shoot knock --knock
has knock "Laptop Empfang"; has knock "0988"; selected knock 0
shoot devices --view devices --demo
has devices "NAME STATUS ID"; has devices "Buero-PC"; has devices "987 654 321"; hasnt devices "Anderen PC steuern"
selected devices 1
shoot meet --view meet
hasnt meet "Anderen PC steuern"; hasnt meet "NAME STATUS ID"; selected meet 2
shoot unknown --view nirgends
has unknown "Anderen PC steuern"; selected unknown 0

# Settings tabs ("--tab"): each shows its own content and none of the others'.
declare -A TAB_TEXT=(
  [general]="Name in fremden Listen" [access]="Zwischenablage teilen" [account]="Benutzername"
  [deploy]="Neues Gerät per Link einrichten" [audio]="Mikrofon gleich an" [look]="Akzentfarbe"
  [feedback]="Idee vorschlagen" [about]="Version "
)
TABS="general access account deploy audio look feedback about"
for tab in $TABS; do
  shoot "tab-$tab" --view settings --tab "$tab"
  selected "tab-$tab" 3
  for other in $TABS; do
    if [ "$other" = "$tab" ]; then has "tab-$tab" "${TAB_TEXT[$other]}"; else hasnt "tab-$tab" "${TAB_TEXT[$other]}"; fi
  done
done
shoot settings2 --view settings2 --tab account
has settings2 "Benutzername"; selected settings2 3

# Meeting scenes ("--meetdemo"): the scene's texts and its pictures (the test patterns).
CAM_A="90,90,165"; SCREEN_A="40,40,215"
declare -A SCENE_TEXT=(
  [0]="1 Teilnehmer" [1]="2 Teilnehmer" [2]="Servus, ich sehe euch." [3]="Gast am Handy"
  [4]="Kameras rechts" [5]="Kameras unten" [6]="Kameras aus" [7]="Im Raum 482-913-770 - Server 1.4.2"
  [8]="Geräte neu suchen" [9]="Maus des Teilers" [10]="fest scharf" [11]="Surface Panel"
)
for n in 0 1 2 3 4 5 6 7 8 9 10 11; do
  shoot "scene-$n" --meetdemo "$n" --demo
  has "scene-$n" "Wochenbesprechung"
  has "scene-$n" "${SCENE_TEXT[$n]}"
  hasnt "scene-$n" "Anderen PC steuern"
  cam=$(share "$PIC" "$CAM_A"); screen=$(share "$PIC" "$SCREEN_A")
  echo "scene $n: camera pattern ${cam}‰, screen pattern ${screen}‰"
  case $n in
    0) [ "$cam" -lt 5 ] && [ "$screen" -lt 5 ] || fail "scene 0 shows pictures" ;;
    4|5|6|9|10) [ "$screen" -ge 20 ] || fail "scene $n: no shared screen picture" ;;
    *) [ "$cam" -ge 20 ] || fail "scene $n: no camera picture" ;;
  esac
done

# The waiting screen (13) and the pre-join screen (any other number) fill the window.
shoot waiting --meetdemo 13
has waiting "Der Gastgeber wurde benachrichtigt."; has waiting "Wochenbesprechung"; hasnt waiting "Beitreten"
shoot prejoin --meetdemo 12
has prejoin "482-913-770"; has prejoin "Beitreten"; hasnt prejoin "Der Gastgeber wurde benachrichtigt."
[ "$(share "$PIC" "$CAM_A")" -ge 20 ] || fail "prejoin: no camera picture"

# "--meetshot" with a room without "-": the example meeting opens in the meeting window, and
# the main window is photographed at frame 60.
shoot meetshot --meetshot 123 x
has meetshot "Anderen PC steuern"

# A name that is a symbolic link: replaced by the picture, the link's target untouched.
echo "nicht anfassen" >"$WORK/target.txt"
ln -s "$WORK/target.txt" "$WORK/link.jpg"
env $(instance_env link) timeout 60 "$WORK/quorvantel" --shot "$WORK/link.jpg" >"$WORK/link.log" 2>&1 || fail "link: status $?"
[ ! -L "$WORK/link.jpg" ] && [ "$(identify -format '%m' "$WORK/link.jpg")" = JPEG ] || fail "link: not replaced by a picture"
[ "$(cat "$WORK/target.txt")" = "nicht anfassen" ] || fail "link: target changed"

echo "window_shot: $N pictures checked"
