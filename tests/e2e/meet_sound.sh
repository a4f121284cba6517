#!/usr/bin/env bash
# Meeting sound end to end through the local meeting server: two tone clients in one room
# hear each other well above silence; the signalling test greets and leaves; the microphone
# test sends the sound server's null source and ends cleanly.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/e2e.bash"
. "$here/lib/meet.bash"
e2e_init
start_meet_server srv "100:geheim"

meet_bg ton1 --meetton 100 geheim Ton1 8
pid1=$MEET_PID
meet_bg ton2 --meetton 100 geheim Ton2 8
pid2=$MEET_PID
meet_run treff 30 --meettest 100 geheim Treff 4
wait "$pid1" || fail "ton1 ended with $?"
wait "$pid2" || fail "ton2 ended with $?"
for n in ton1 ton2; do
  expect_line $n '^EREIGNIS Antwort eingespielt \([0-9]+ Zeichen\)$'
  expect_line $n '^EREIGNIS Ton verbunden$'
  expect_line $n '^TONTEST FERTIG$'
  level=$(field $n pegel_max)
  awk -v l="$level" 'BEGIN { exit !(l > 0.1) }' || fail "$n heard only level $level"
  [ "$(field $n empfangen)" -gt 100 ] || fail "$n received too few sound packets"
done

[ "$MEET_RC" = 0 ] || fail "meettest ended with $MEET_RC"
expect_line treff '^EREIGNIS Willkommen'
expect_line treff '^ZUSTAND Zustand'
expect_line treff '^MEETTEST FERTIG$'

if [ -n "${PULSE_SERVER:-}" ]; then
  meet_run mik 30 --meetmik 100 geheim Mikro 4
  [ "$MEET_RC" = 0 ] || fail "meetmik ended with $MEET_RC"
  expect_line mik '^MIKROFONE \['
  expect_line mik '^EINGANG .* / AUSGANG '
  expect_line mik '^MIKROTEST FERTIG$'
  [ "$(field mik mikro_rahmen)" -gt 50 ] || fail "meetmik took too few microphone blocks"
else
  echo "meetmik not run: no sound server in this environment (PULSE_SERVER unset)"
fi
echo "meeting sound: ok"
