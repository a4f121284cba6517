#!/usr/bin/env bash
# A file sent with "--connect ... --sendfile" arrives whole in the host's download folder
# over the relay: the viewer reports "FILE OK: big.bin (10485760 Bytes)", the received file
# has the same SHA-256, and a second send of the same name arrives as "big (2).bin" without
# touching the first.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init
need_tool sha256sum

start_xvfb xhost
HOST_DISPLAY=$XDISPLAY
start_xvfb xviewer
VIEWER_DISPLAY=$XDISPLAY
start_server relay
start_host host "$HOST_DISPLAY"

DOWNLOADS="$WORK/host/home/Downloads/Quorvantel"
head -c 10485760 /dev/urandom >"$WORK/big.bin"
want=$(sha256sum <"$WORK/big.bin" | cut -d' ' -f1)

# One command-line viewer run from the work folder, so the file is named as typed.
send_file() {
  local name=$1
  # shellcheck disable=SC2046
  (cd "$WORK" && env $(instance_env viewer) DISPLAY="$VIEWER_DISPLAY" QX_PASSWORD=viewer-eigenes-1 \
    timeout 150 ./quorvantel --connect "$HOST_ID" "$E2E_PASSWORD" 1 --sendfile big.bin) >"$WORK/$name.log" 2>&1
  SEND_RC=$?
}

# The receiver renames the file when FileEnd arrives, which may come just after the last
# acknowledgement the sender waits for.
wait_for_file() {
  local file=$1 i
  for ((i = 0; i < 100; i++)); do
    [ -f "$file" ] && [ "$(stat -c %s "$file")" = 10485760 ] && return 0
    sleep 0.1
  done
  return 1
}

send_file send1
sent1_lines=$(wc -l <"$WORK/host.log")
[ "$SEND_RC" = 0 ] || fail "first send ended with status $SEND_RC"
grep -qxF 'FILE OK: big.bin (10485760 Bytes)' "$WORK/send1.log" || fail "no FILE OK line for the first send"
wait_for_file "$DOWNLOADS/big.bin" || fail "big.bin is not in the host's download folder"
got=$(sha256sum <"$DOWNLOADS/big.bin" | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "big.bin arrived with another SHA-256 ($got, sent $want)"

# The host frees its session when the relay reports the viewer gone; wait until its newest
# line says so before the second viewer asks, or the relay would answer "busy".
# Only lines printed after the first send ended count (FROM: the log's length then).
host_free() {
  local from=$1 i
  for ((i = 0; i < 600; i++)); do
    tail -n +$((from + 1)) "$WORK/host.log" | grep -E '^ID [0-9]+ \|' | tail -n1 | grep -q 'Keine aktive Sitzung' && return 0
    sleep 0.1
  done
  return 1
}
host_free "$sent1_lines" || fail "the host did not end the first session"
send_file send2
[ "$SEND_RC" = 0 ] || fail "second send ended with status $SEND_RC"
grep -qxF 'FILE OK: big.bin (10485760 Bytes)' "$WORK/send2.log" || fail "no FILE OK line for the second send"
wait_for_file "$DOWNLOADS/big (2).bin" || fail "the second file did not arrive as 'big (2).bin'"
got2=$(sha256sum <"$DOWNLOADS/big (2).bin" | cut -d' ' -f1)
[ "$got2" = "$want" ] || fail "'big (2).bin' arrived with another SHA-256"
got1=$(sha256sum <"$DOWNLOADS/big.bin" | cut -d' ' -f1)
[ "$got1" = "$want" ] || fail "the second send changed the first file"

left=$(find "$DOWNLOADS" -type f | wc -l)
[ "$left" = 2 ] || { ls -la "$DOWNLOADS"; fail "download folder holds $left files, expected 2"; }
echo "file transfer: ok (2 x 10485760 bytes, SHA-256 $want)"
