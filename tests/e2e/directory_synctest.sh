#!/usr/bin/env bash
# Two computers (own HOME and configuration folder) share an address book through the local
# service: the first uploads its book with --synctest and a token, the second lists the merged
# book with the token of its stored account, a removed device among them. No stored password
# and no "secret" key ever reaches the service.
. "$(dirname "$0")/lib/e2e.bash"
e2e_init
need_tool curl

start_server relay --account anna:Konto-pw-1 --test-request-log "$WORK/requests.log"
base=${RELAY_URL/ws:/http:}
base=${base%/ws}

token=$(curl -s -X POST -H 'content-type: application/json' -d '{"username":"anna","password":"Konto-pw-1"}' \
  "$base/account/login" | sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p')
[ -n "$token" ] || fail "no token from the local service"

# Computer A: two live devices (one with a stored password) and a removed one.
instance_env a >/dev/null
cat >"$WORK/a/config/partners.json" <<JSON
{"version":0,"entries":[
 {"id":"111222333","name":"Buero","last":1700000000,"count":3,"secret":"00112233445566778899aabbccddeeff00112233445566778899","at":1700000000},
 {"id":"444555666","name":"Kasse","at":1700000100},
 {"id":"777888999","name":"Alt","at":1700000200,"deleted":true}]}
JSON
# shellcheck disable=SC2046
env $(instance_env a) timeout 30 "$WORK/quorvantel" --synctest "$token" >"$WORK/a.log" 2>&1 || fail "synctest a ended with $?"
grep -qx 'SYNCTEST: 3 Geraete gehen hoch' "$WORK/a.log" || fail "a did not send three devices"
grep -qx 'SYNCTEST OK: Konto anna, Stand 1, 3 Geraete zurueck' "$WORK/a.log" || fail "a got no merged book"

# Computer B: an account.json in its per-user folder, an empty book; "--demo" is no token.
mkdir -p "$WORK/b/home/.config/quorvantel"
printf '{\n  "user": "anna",\n  "token": "%s",\n  "synced": 0\n}' "$token" >"$WORK/b/home/.config/quorvantel/account.json"
# shellcheck disable=SC2046
env $(instance_env b) timeout 30 "$WORK/quorvantel" --synctest --demo >"$WORK/b.log" 2>&1 || fail "synctest b ended with $?"
cat "$WORK/b.log"
grep -qx 'SYNCTEST: 0 Geraete gehen hoch' "$WORK/b.log" || fail "b did not start from an empty book"
grep -qx 'SYNCTEST OK: Konto anna, Stand 1, 3 Geraete zurueck' "$WORK/b.log" || fail "b did not see the account's book"
grep -qx '  111222333 Buero 1700000000' "$WORK/b.log" || fail "b misses the first device"
grep -qx '  777888999 Alt 1700000200 (entfernt)' "$WORK/b.log" || fail "the removal did not travel"

# Without any token the mode says so; a wrong token is refused.
# shellcheck disable=SC2046
env $(instance_env c) timeout 30 "$WORK/quorvantel" --synctest >"$WORK/c.log" 2>&1
grep -qx 'SYNCTEST: kein Token - erst anmelden' "$WORK/c.log" || fail "no-token text missing"
# shellcheck disable=SC2046
env $(instance_env c) timeout 30 "$WORK/quorvantel" --synctest falsch >"$WORK/c.log" 2>&1
grep -qx 'SYNCTEST FEHLER: nicht angemeldet' "$WORK/c.log" || fail "a wrong token was not refused"

grep -q 'secret' "$WORK/requests.log" && fail "a \"secret\" reached the service"
grep -q '00112233445566778899' "$WORK/requests.log" && fail "a stored password reached the service"
grep -q 'Konto-pw-1' "$WORK/requests.log" && fail "the account password stands in the request log"
echo "synctest: ok"
