#!/usr/bin/env bash
# The maintenance rows: "--status", "--apply-update", the modes that exist only under Windows,
# "--autostart" and "--monitors" on a display with two monitors.
source "$QX_SRC/tests/e2e/lib/update.bash"
upd_init
exe=$(fresh_copy app)

run_prog "$exe" --status
[ "$RC" = 0 ] || fail "status $RC"
expected="Version:    0.26.10
Config:     $WORK/config
Autostart:  aus
Dienst:     installiert=false laeuft=false
Agent:      nichts veroeffentlicht"
[ "$OUT" = "$expected" ] || fail "--status without state.json"
now=$(date +%s)
printf '{\n  "id": "123456789",\n  "password": "pw",\n  "at": %s,\n  "desktop": "d"\n}' $((now - 5)) >"$WORK/config/state.json"
run_prog "$exe" --status
grep -qE '^Agent:      ID 123456789 Passwort pw \(vor [5-9] s, Desktop d\)$' <<<"$OUT" || fail "--status agent line"
rm "$WORK/config/state.json"
echo "status: ok"

run_prog "$exe" --install-service
[ "$OUT" = $'Administrator-Rechte anfordern...\nFAIL: nur unter Windows' ] || fail "--install-service"
run_prog "$exe" --uninstall-service
[ "$OUT" = $'Administrator-Rechte anfordern...\nFAIL: nur unter Windows' ] || fail "--uninstall-service"
run_prog "$exe" --service
[ "$RC" = 0 ] && [ -z "$OUT" ] || fail "--service"
run_prog "$exe" --autostart on
[ "$OUT" = $'FAIL: Autostart gibt es nur unter Windows\nAutostart jetzt: None (zeigt hierher: false)' ] || fail "--autostart on"
run_prog "$exe" --autostart ON
[ "$OUT" = 'Autostart jetzt: None (zeigt hierher: false)' ] || fail "--autostart ON"
run_prog "$exe" --install --with-service
[ "$RC" = 0 ] && [ "$OUT" = "Installation fehlgeschlagen: nur unter Windows" ] || fail "--install"
run_prog "$exe" --uninstall --all
[ "$RC" = 0 ] && [ "$OUT" = "Deinstallation fehlgeschlagen: nur unter Windows" ] || fail "--uninstall"
echo "windows-only modes: ok"

# "--apply-update": a new file in place of a target; a missing file fails after its attempts.
printf 'neu' >"$WORK/app/new.bin"
printf 'alt' >"$WORK/app/target.bin"
chmod 0750 "$WORK/app/target.bin"
run_prog "$exe" --apply-update "$WORK/app/new.bin" "$WORK/app/target.bin"
[ "$OUT" = "Update eingespielt: $WORK/app/target.bin" ] || fail "--apply-update"
[ "$(cat "$WORK/app/target.bin")" = neu ] && [ "$(cat "$WORK/app/target.old")" = alt ] || fail "--apply-update files"
[ "$(stat -c %a "$WORK/app/target.bin")" = 750 ] || fail "--apply-update mode"
run_prog "$exe" --apply-update "$WORK/app/none.bin" "$WORK/app/target.bin"
grep -q '^Update fehlgeschlagen: Ersetzen fehlgeschlagen: ' <<<"$OUT" || fail "--apply-update missing file"
[ "$(cat "$WORK/app/target.bin")" = neu ] || fail "failed --apply-update changed the target"
echo "apply-update: ok"

# Two monitors on a display of our own.
if command -v Xvfb >/dev/null && command -v xrandr >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
  PIDS+=($!)
  wait_line "$WORK/display" '^[0-9]+' || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$WORK/display")"
  xrandr --setmonitor '*right' 640/170x1080/190+1280+0 screen >/dev/null 2>&1 || fail "xrandr"
  xrandr --setmonitor left 1280/340x1080/190+0+0 none >/dev/null 2>&1 || fail "xrandr"
  run_prog "$exe" --monitors
  [ "$RC" = 0 ] || fail "--monitors status $RC"
  # The main display first.
  [ "$(wc -l <<<"$OUT")" = 2 ] || fail "--monitors: two lines expected"
  grep -qE '^0: .+ 640x1080  \(primaer\)$' <<<"$OUT" || fail "--monitors: main display first"
  grep -qE '^1: .+ 1280x1080$' <<<"$OUT" || fail "--monitors: second display"
  echo "monitors: ok"
fi
echo "maintenance_modes: ok"
