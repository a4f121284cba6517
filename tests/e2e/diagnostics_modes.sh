#!/usr/bin/env bash
# The device, capture and network checks of the command line on a display with a moving
# picture (the test drawer) and the PulseAudio null sink of the test environment: every mode
# once, with short counts, its lines and report file checked for shape and plausible values.
. "$(dirname "$0")/lib/e2e.bash"
. "$(dirname "$0")/lib/pulse.bash"
e2e_init
need_tool python3 sox paplay
e2e_pulse

start_xvfb screen
start_drawer drawer "$XDISPLAY" moving
CONFIG="$WORK/config"
mkdir -p "$CONFIG" "$WORK/home" "$WORK/run"

# qx NAME [ENV=VALUE...] -- ARG...: runs the program in $WORK/run; output in NAME.log, status in RC.
qx() {
  local name=$1
  shift
  local envs=()
  while [ "$1" != "--" ]; do
    envs+=("$1")
    shift
  done
  shift
  (cd "$WORK/run" && env HOME="$WORK/home" QX_CONFIG="$CONFIG" QX_RELAY=ws://127.0.0.1:9/qx/ws QX_NOP2P=1 \
    DISPLAY="$XDISPLAY" "${envs[@]}" timeout 120 "$WORK/quorvantel" "$@" >"$WORK/$name.log" 2>&1 </dev/null)
  RC=$?
  [ "$RC" = 0 ] || fail "$name: status $RC"
}

# line NAME N: line N of NAME.log.
line() { sed -n "$2p" "$WORK/$1.log"; }

# same_report NAME FILE: the report file holds the printed text (printing adds one line feed).
same_report() {
  [ -f "$CONFIG/$2" ] || fail "$1: no $2"
  diff <(cat "$CONFIG/$2"; echo) "$WORK/$1.log" >/dev/null || fail "$1: $2 differs from the printed report"
}

# at_least VALUE MIN: VALUE (a decimal) is >= MIN.
at_least() { python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) >= float(sys.argv[2]) else 1)" "$1" "$2"; }

# ---- capture and coding reports ----

# A report file that is a symbolic link is replaced, never written through.
echo "fremd" >"$WORK/outside.txt"
ln -s "$WORK/outside.txt" "$CONFIG/captest.txt"
qx captest -- --captest
[ "$(line captest 1)" = "== DXGI Desktop Duplication ==" ] && [ "$(line captest 2)" = "nur unter Windows" ] &&
  [ "$(line captest 3)" = "== lumo (Screenshot-Fallback) ==" ] && [ "$(line captest 4)" = "backend lumo 1920x1080" ] ||
  fail "captest: headings"
ms=$(sed -nE 's/^20 Frames, 0 unveraendert in [0-9]+\.[0-9]{2}s \| ([0-9]+\.[0-9]{2}) ms pro echtem Frame$/\1/p' "$WORK/captest.log")
[ -n "$ms" ] && at_least "$ms" 0.01 || fail "captest: no capture figure"
same_report captest captest.txt
[ -L "$CONFIG/captest.txt" ] && fail "captest: the report was written through the symbolic link"
[ "$(cat "$WORK/outside.txt")" = fremd ] || fail "captest: the link's target changed"
echo "captest: ${ms} ms per picture"

qx gputest -- --gputest 5
[ "$(cat "$WORK/gputest.log")" = $'backend lumo 1920x1080 -> 1920x1080\nGPU-Scaler nicht verfuegbar (Fallback CPU)' ] ||
  fail "gputest: report"
same_report gputest gputest.txt

# The cascade takes the first row present: "--gputest" comes before "--videotest".
qx order -- --videotest 10 --gputest 1
[ "$(line order 2)" = "GPU-Scaler nicht verfuegbar (Fallback CPU)" ] || fail "--gputest did not win over --videotest"

qx h264test -- --h264test 4
[ "$(line h264test 1)" = "encoder: libx264 via libavcodec (Software/CPU) 1920x1080 @30 fps, Ziel 10000 kbit/s" ] ||
  fail "h264test: encoder line"
grep -qE '^4 Frames -> 4 Einheiten \(1 Keyframes\), [0-9.]+ KB/Frame, [0-9.]+ Mbit/s bei 30 fps$' "$WORK/h264test.log" ||
  fail "h264test: summary"
mean=$(sed -nE 's/^Bildfehler nach Encode\+Decode: Mittel ([0-9.]+), Max [0-9]+ \(von 255\)$/\1/p' "$WORK/h264test.log")
[ -n "$mean" ] && ! at_least "$mean" 6 || fail "h264test: picture error '$mean'"
[ "$(tail -n 2 "$WORK/h264test.log" | head -n 1)" = OK ] || fail "h264test: no OK"
same_report h264test h264test.txt

qx videotest -- --videotest 4
for preset in "Fernwartung == lumo 1920x1080 -> 1920x1080" "Spiel == lumo 1920x1080 -> 1280x720"; do
  grep -qx "== $preset @60 fps" "$WORK/videotest.log" || fail "videotest: heading $preset"
done
[ "$(grep -cx 'encoder libx264 via libavcodec (CPU)' "$WORK/videotest.log")" = 2 ] || fail "videotest: encoder lines"
[ "$(grep -cx 'NV12 wird auf der CPU erzeugt (kein GPU-Scaler)' "$WORK/videotest.log")" = 2 ] || fail "videotest: NV12 lines"
[ "$(grep -cE '^4 Frames, 0 unveraendert \| capture [0-9.]+ ms \| scale [0-9.]+ ms$' "$WORK/videotest.log")" = 2 ] ||
  fail "videotest: frame lines"
[ "$(grep -cE '^H\.264 : RGB->NV12 [0-9.]+ ms \+ encode [0-9.]+ ms = [0-9.]+ ms/Frame \| 4 Einheiten \(1 Key\), ' "$WORK/videotest.log")" = 2 ] ||
  fail "videotest: H.264 lines"
[ "$(grep -cE '^JPEG  : encode [0-9.]+ ms/Frame \| [1-4] gesendet, ' "$WORK/videotest.log")" = 2 ] || fail "videotest: JPEG lines"
same_report videotest videotest.txt

qx deltatest -- --deltatest 5
grep -qE '^Fernwartung  lumo \(1920x1080 -> 1920x1080\) \| 5 Frames, 0 unveraendert in [0-9.]+s$' "$WORK/deltatest.log" &&
  grep -qE '^Spiel        lumo \(1920x1080 -> 1280x720\) \| 5 Frames, 0 unveraendert in [0-9.]+s$' "$WORK/deltatest.log" ||
  fail "deltatest: preset lines"
fps=$(sed -nE 's/^ {13}capture [0-9.]+ ms \| scale [0-9.]+ ms \| encode [0-9.]+ ms => ([0-9.]+) fps moeglich, [1-5] gesendet \(1 Keyframes\), [0-9.]+ KB\/Frame$/\1/p' "$WORK/deltatest.log" | head -n1)
[ -n "$fps" ] && at_least "$fps" 0.1 || fail "deltatest: figures line"
same_report deltatest deltatest.txt
# A count that is not a number takes the default of 30.
qx deltatest_default -- --deltatest x
[ "$(grep -c '| 30 Frames, ' "$WORK/deltatest_default.log")" = 2 ] || fail "deltatest x: not 30 captures"

# A configuration folder that cannot exist (its parent is a file): the report is still printed.
: >"$WORK/plainfile"
(cd "$WORK/run" && env HOME="$WORK/home" QX_CONFIG="$WORK/plainfile/config" QX_RELAY=ws://127.0.0.1:9/qx/ws \
  DISPLAY="$XDISPLAY" timeout 60 "$WORK/quorvantel" --gputest 1 >"$WORK/nofolder.log" 2>&1)
[ "$(line nofolder 2)" = "GPU-Scaler nicht verfuegbar (Fallback CPU)" ] || fail "report without configuration folder"
ls "$CONFIG" | grep -q '\.tmp$' && fail "a temporary report file was left behind"
echo "reports: ok"

# ---- sound ----

qx audiodev -- --audiodev
grep -qE '^Mikrofon:      .* \([0-9]+ Hz, [0-9]+ Kanal\(e\), (I16|U16|F32|I32|F64|U8)\)$' "$WORK/audiodev.log" ||
  fail "audiodev: microphone line"
grep -qE '^Lautsprecher:  .* \([0-9]+ Hz, [0-9]+ Kanal\(e\), [A-Z0-9]+\)$' "$WORK/audiodev.log" || fail "audiodev: speaker line"
[ "$(line audiodev 3)" = "Wire:          24000 Hz mono, 20 ms je Paket, 243 Byte = 97 kbit/s" ] || fail "audiodev: wire line"
[ "$(wc -l <"$WORK/audiodev.log")" = 3 ] || fail "audiodev: not three lines"
# Without a sound server there is no default device; the wire line stays.
qx audiodev_none PULSE_SERVER=unix:$WORK/no-such-socket -- --audiodev
[ "$(cat "$WORK/audiodev_none.log")" = $'Mikrofon:      keines\nLautsprecher:  keiner\nWire:          24000 Hz mono, 20 ms je Paket, 243 Byte = 97 kbit/s' ] ||
  fail "audiodev without a sound server"

# loop_figures NAME: "sent level_out played_back level_in" of an --audioloop report.
loop_figures() {
  sed -nE 's/^Pakete gesendet ([0-9]+) \([0-9.]+\/s, erwartet 50\.0\/s\), zurueckgespielt ([0-9]+), Bitrate [0-9]+ kbit\/s, Pegel raus ([0-9]+) \/ rein ([0-9]+)$/\1 \3 \2 \4/p' "$WORK/$1.log"
}
qx audioloop_quiet -- --audioloop 3
read -r sent level back level_in <<<"$(loop_figures audioloop_quiet)"
[ -n "${sent:-}" ] || fail "audioloop: report shape"
[ "$sent" -ge 10 ] && [ "$back" -ge 10 ] || fail "audioloop: $sent packets sent, $back played back in 3 s"
[ "$level" -le 2 ] || fail "audioloop: level $level on a silent microphone"
# A 440 Hz tone played into the null sink reaches the loop through its monitor.
sox -n -r 48000 -c 1 -b 16 "$WORK/tone.wav" synth 10 sine 440 vol 0.5 2>/dev/null || fail "sox"
start_bg tone paplay -d spk "$WORK/tone.wav"
sleep 0.5
qx audioloop -- --audioloop 3
read -r sent level back level_in <<<"$(loop_figures audioloop)"
[ -n "${sent:-}" ] && [ "$sent" -ge 10 ] || fail "audioloop with tone: report"
[ "$level" -ge 50 ] && [ "$level_in" -ge 50 ] || fail "audioloop: levels $level / $level_in while a tone plays"
echo "sound: ok ($sent packets, level $level)"

# ---- screenshot ----

# png_size FILE: "W H" of a PNG file, nothing for anything else.
png_size() {
  python3 -c 'import struct,sys
d=open(sys.argv[1],"rb").read(24)
if d[:8]==b"\x89PNG\r\n\x1a\n": print(*struct.unpack(">II", d[16:24]))' "$1" 2>/dev/null
}
qx shot_default -- --schirmshot
grep -qE '^SCHIRMSHOT quelle=.* \(1920x1080 -> 1920x1080, lumo\) ausschnitt=\(0\.0, 0\.0, 1\.0, 1\.0\)$' "$WORK/shot_default.log" ||
  fail "schirmshot: first line"
[ "$(line shot_default 2)" = "SCHIRMSHOT OK schirm.png (1920x1080)" ] || fail "schirmshot: OK line"
[ "$(png_size "$WORK/run/schirm.png")" = "1920 1080" ] || fail "schirmshot: schirm.png is not a 1920x1080 PNG"

qx shot_half -- --schirmshot half.png 0 1 0.5 0 0.5 1
grep -q 'ausschnitt=(0.5, 0.0, 0.5, 1.0)$' "$WORK/shot_half.log" || fail "schirmshot: region line"
[ "$(png_size "$WORK/run/half.png")" = "1920 1080" ] || fail "schirmshot: half.png"
qx shot_nan -- --schirmshot nan.png 0 1 nan 0 inf 1
grep -q 'ausschnitt=(0.0, 0.0, 1.0, 1.0)$' "$WORK/shot_nan.log" || fail "schirmshot: unusable region not widened"
[ "$(line shot_nan 2)" = "SCHIRMSHOT OK nan.png (1920x1080)" ] || fail "schirmshot: NaN region"
qx shot_none -- --schirmshot none.png 0 0
[ "$(line shot_none 2)" = "SCHIRMSHOT KEIN BILD ()" ] || fail "schirmshot: seconds 0"
qx shot_bmp -- --schirmshot shot.bmp 0 1
grep -q '^SCHIRMSHOT SCHREIBFEHLER ' "$WORK/shot_bmp.log" && [ ! -e "$WORK/run/shot.bmp" ] || fail "schirmshot: unknown format"
echo "schirmshot: ok"

# ---- cameras ----

qx camtest -- --camtest 1 2 3 .
[ "$(cat "$WORK/camtest.log")" = "Kamera-Diagnose gibt es nur unter Windows" ] || fail "camtest"
if ! compgen -G '/dev/video*' >/dev/null; then
  qx cams_none -- --kameraliste
  [ "$(cat "$WORK/cams_none.log")" = "KAMERAS 0" ] || fail "kameraliste without cameras"
fi
qx cams_synthetic QX_SYNTHETIC_CAMERA=1 -- --kameraliste
[ "$(cat "$WORK/cams_synthetic.log")" = $'KAMERAS 1\nKAMERA 0 name=Testbild-Kamera id=0' ] || fail "kameraliste with the synthetic camera"
echo "cameras: ok"
echo "diagnostics modes: ok"
