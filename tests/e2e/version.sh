#!/usr/bin/env bash
# "--version" prints the version and, like every start, sets up the configuration folder.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$QX_BIN/quorvantel" "$work/"
export HOME="$work/home" QX_CONFIG="$work/c"
out=$("$work/quorvantel" --version)
[ "$out" = "Quorvantel 0.26.10" ] || { echo "unexpected output: $out"; exit 1; }
[ "$(stat -c %a "$QX_CONFIG")" = 700 ] || { echo "folder mode $(stat -c %a "$QX_CONFIG")"; exit 1; }
[ "$(stat -c %a "$QX_CONFIG/identity.txt")" = 600 ] || { echo "identity mode"; exit 1; }
id1=$(cat "$QX_CONFIG/identity.txt")
[[ "$id1" =~ ^[0-9a-f]{64}$ ]] || { echo "identity: $id1"; exit 1; }
out=$("$work/quorvantel" -V)
[ "$out" = "Quorvantel 0.26.10" ] || { echo "unexpected -V output: $out"; exit 1; }
[ "$(cat "$QX_CONFIG/identity.txt")" = "$id1" ] || { echo "identity changed"; exit 1; }
echo "version: ok"
