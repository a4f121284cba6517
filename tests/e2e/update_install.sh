#!/usr/bin/env bash
# "--update" against the local server: a newer release that is a small program of this machine
# replaces a copy of the program; "--dry" downloads and checks only; every faulty release
# leaves the copy byte-identical and runnable.
source "$QX_SRC/tests/e2e/lib/update.bash"
upd_init
command -v cc >/dev/null || skip "no C compiler"

printf '#include <stdio.h>\nint main(void){puts("new");return 0;}\n' >"$WORK/new.c"
cc -O1 -o "$WORK/new" "$WORK/new.c" || fail "cannot compile the new program"
size=$(stat -c %s "$WORK/new")
digest=$(sha256sum "$WORK/new" | cut -c1-12)

serve_release good "$WORK/new" 0.27.0

# Replacement.
exe=$(fresh_copy app)
run_prog "$exe" --update
[ "$RC" = 0 ] || fail "status $RC"
expected="lokal: 0.26.10
relay: 0.27.0 ($size Bytes, $digest...)
installiere...
geladen + Pruefsumme ok: $WORK/app/quorvantel-0.27.0.exe
UPDATE OK -> $exe"
[ "$OUT" = "$expected" ] || fail "unexpected --update output"
[ "$("$exe")" = new ] || fail "the replaced program does not print new"
[ -x "$exe" ] || fail "not executable"
cmp -s "$exe" "$WORK/new" || fail "replacement differs from the package"
cmp -s "$WORK/app/quorvantel.old" "$WORK/quorvantel" || fail "previous program not kept as .old"
[ ! -e "$WORK/app/quorvantel-0.27.0.exe" ] || fail "package left behind"
echo "update: ok"

# The next start of the old program removes the .old copy.
cp "$WORK/quorvantel" "$exe"
run_prog "$exe" --update --dry
[ ! -e "$WORK/app/quorvantel.old" ] || fail ".old not cleaned up"

# Dry run.
exe=$(fresh_copy dry)
run_prog "$exe" --update --dry
[ "$(tail -n1 <<<"$OUT")" = "DRY: nicht ersetzt" ] || fail "dry run"
grep -q "^geladen + Pruefsumme ok: $WORK/dry/quorvantel-0.27.0.exe$" <<<"$OUT" || fail "dry run download line"
[ ! -e "$WORK/dry/quorvantel-0.27.0.exe" ] || fail "dry run left the package"
cmp -s "$exe" "$WORK/quorvantel" || fail "dry run changed the program"
echo "dry: ok"
stop_server

# Faulty releases: (fault, expected last line).
check_unchanged() {
  local dir=$1
  cmp -s "$WORK/$dir/quorvantel" "$WORK/quorvantel" || fail "$dir: program changed"
  [ -x "$WORK/$dir/quorvantel" ] || fail "$dir: program not executable"
  local v
  v=$(HOME="$WORK/home" QX_CONFIG="$WORK/config" "$WORK/$dir/quorvantel" --version) || fail "$dir: not runnable"
  [ "$v" = "Quorvantel 0.26.10" ] || fail "$dir: --version says $v"
  [ -z "$(find "$WORK/$dir" -name 'quorvantel-*' -o -name '*.old' -o -name '*qx-tmp*')" ] || fail "$dir: leftovers $(ls -a "$WORK/$dir")"
}
while IFS='|' read -r fault pattern; do
  serve_release "f-$fault" "$WORK/new" 0.27.0 --update-fault "$fault" --update-stall-ms 500
  exe=$(fresh_copy "f-$fault")
  run_prog "$exe" --update
  [ "$RC" = 0 ] || fail "$fault: status $RC"
  grep -qE -- "$pattern" <<<"$(tail -n1 <<<"$OUT")" || fail "$fault: last line does not match $pattern"
  check_unchanged "f-$fault"
  stop_server
  echo "fault $fault: ok"
done <<'TABLE'
no-url|^schon aktuell$
wrong-size|^FAIL: Groesse passt nicht \([0-9]+ statt [0-9]+\)$
wrong-digest|^FAIL: Pruefsumme falsch$
mz|^FAIL: Windows-Paket auf einem Mac - Update abgebrochen$
short-digest|^FAIL: unvollstaendige Release-Info$
oversized|^FAIL: Download: .+
404|^FAIL: http://127\.0\.0\.1:[0-9]+/pkg/quorvantel-0\.27\.0: http status: 404$
stall|^FAIL: Download: .+
TABLE

# A script is no program of this machine; the same version is nothing newer.
printf '#!/bin/sh\necho new\n' >"$WORK/new.sh"
chmod +x "$WORK/new.sh"
serve_release script "$WORK/new.sh" 0.27.0
exe=$(fresh_copy script)
run_prog "$exe" --update
grep -q '^FAIL: .*kein Programm' <<<"$OUT" || fail "script package accepted"
check_unchanged script
stop_server
serve_release same "$WORK/new" 0.26.10
exe=$(fresh_copy same)
run_prog "$exe" --update
[ "$(tail -n1 <<<"$OUT")" = "schon aktuell" ] || fail "same version"
check_unchanged same
stop_server

# A program folder that cannot be written (a read-only bind mount, so that root is held too).
if unshare -m true 2>/dev/null; then
  serve_release ro "$WORK/new" 0.27.0
  exe=$(fresh_copy ro)
  OUT=$(HOME="$WORK/home" QX_CONFIG="$WORK/config" QX_UPDATE_URL="$UPDATE_URL" timeout 120 unshare -m sh -c \
    'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && "$1/quorvantel" --update' sh "$WORK/ro" 2>&1)
  grep -q '^FAIL: Programmordner nicht beschreibbar: ' <<<"$OUT" || fail "read-only folder"
  check_unchanged ro
  stop_server
  echo "read-only folder: ok"
fi

# Plain http to a host other than loopback is refused before any request.
UPDATE_URL=http://releases.quorvantel.example/qx/version
exe=$(fresh_copy plain)
run_prog "$exe" --update
[ "$(tail -n1 <<<"$OUT")" = "FAIL: Release-Adresse muss https sein: $UPDATE_URL" ] || fail "plain http accepted"
echo "update_install: ok"
