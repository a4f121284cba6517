#!/usr/bin/env bash
# A relay that changes handshake or session frames gets no session: a changed HelloKey no
# longer matches the viewer's commitment, a changed host proof in Accepted fails the viewer,
# and a replayed sealed frame ends the host's session.
. "$(dirname "$0")/session_lib.bash"

# case NAME SWITCH EXPECTED_VIEWER_LINE
check_case() {
  local name=$1 switch=$2 expected=$3
  start_server "relay-$name" $switch
  start_host "host-$name" QX_PASSWORD=geheim
  viewer "viewer-$name" --connect "$HOST_ID" geheim 999999
  [ "$VIEWER_RC" = 1 ] || fail "$name: status $VIEWER_RC"
  grep -qx "$expected" "$WORK/viewer-$name.log" || fail "$name: output"
  kill "$HOST_PID" "$SERVER_PID" 2>/dev/null
}

# Viewer frames: Hello, HelloKey, AuthProof, sealed...; host frames: HelloReply, Accepted, sealed...
check_case hellokey "--test-corrupt v2h:2" "FAIL: Fehler: Passwort falsch"
check_case accepted "--test-corrupt h2v:2" "FAIL: Fehler: Host konnte sich nicht ausweisen"
check_case replay "--test-replay v2h:4" "FAIL: Fehler: Host hat die Sitzung beendet"
echo "tampering relay: ok"
