#!/bin/sh
# A reference with several profiles and URL lists, as users hand them to
# the tool: `talon serve --reference` prints every endpoint in one
# reference; call, ping and bench take it as hex or @FILE, and take URL
# lists, going on past a dead first server; `call -v` says which profile
# answered and which failed, and why.
# Usage: failover_test.sh PATH_TO_TALON
set -u
. "$(dirname "$0")/lib.sh"
program talon "$1"

start_server 3 "$talon" serve --reference --endpoint iiop,iiop,127.0.0.1,0,NODELAY --endpoint uiop,uiop,127.0.0.1,0
iiop=$(server_line 1)
uiop=$(server_line 2)
reference=$(server_line 3)
hostport=${iiop#iiop://}
hostport=${hostport%/Echo}

# A port nothing listens on: bound for a moment, then given back.
dead=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The reference holds both endpoints, the table's first first.
expect 0 "" "profile 1 $iiop: answered" "$talon" call "$reference" add long:2 long:3 --returns long -v
expect 0 "5" "profile 2 $uiop: not tried" "$talon" call "$reference" add long:2 long:3 --returns long -v
printf '%s\n' "$reference" >"$scratch/reference"
expect 0 "*answered _is_a with TRUE" "" "$talon" ping "@$scratch/reference"
expect 0 "" "" "$talon" bench "@$scratch/reference" --calls 20 --json
json_is 'j["calls"] == 20'

# A URL list whose first server is down: the call goes on to the next, and
# -v names the one that failed with its code.
list="iiop://127.0.0.1:$dead,$hostport/Echo"
expect 0 "7" "profile 1 iiop://127.0.0.1:$dead/Echo: failed: ECONNREFUSED (10061)" \
  "$talon" call "$list" add long:3 long:4 --returns long --verbose
grep -q -F "profile 2 iiop://$hostport/Echo: answered" "$scratch/err" || fail "no answering profile in: $(cat "$scratch/err")"
expect 0 "" "" "$talon" call "$list" add long:1 long:1 --returns long -v --json
json_is 'j["ok"] and [p["outcome"] for p in j["profiles"]] == ["failed", "answered"] and j["profiles"][0]["name"] == "ECONNREFUSED"'
expect 0 "*answered _is_a with TRUE" "" "$talon" ping "$list"
expect 0 "" "" "$talon" bench "$list" --calls 20 --json
json_is 'j["calls"] == 20'

# Every profile down: the call fails with the last code, each profile said.
expect 1 "" "profile 2 iiop://127.0.0.1:$dead/Echo: failed: ECONNREFUSED" \
  "$talon" call "iiop://127.0.0.1:$dead,127.0.0.1:$dead/Echo" ping -v

# What is neither a URL nor a reference is bad usage, and so is a list
# with a malformed item.
expect 2 "" "is not an object URL" "$talon" call "nonsense" ping
expect 2 "" "nor a reference in hex" "$talon" ping "0102zz"
expect 2 "" "is not a reference in hex: " "$talon" ping "010"
expect 2 "" "does not hold a whole object reference" "$talon" ping "00000000ff"
expect 2 "" "cannot read" "$talon" ping "@$scratch/missing"
expect 2 "" "is not an object URL" "$talon" call "iiop://$hostport,/Echo" ping
finish
