#!/bin/sh
# A short `talon bench` run of each kind against `talon serve`. It checks
# that every echo comes back intact and that no oneway ping is lost on a
# stream connection; the figures are printed, not judged.
# Usage: bench_test.sh PATH_TO_TALON
set -u
. "$(dirname "$0")/lib.sh"
program talon "$1"

start_server 1 "$talon" serve --endpoint iiop,iiop,127.0.0.1,0,NODELAY
url=$(server_line 1)
expect 0 "*  rate" "" "$talon" bench "$url" --calls 200 --size 5000
cat "$scratch/out"
expect 0 "  received  200" "" "$talon" bench "$url" --calls 200 --oneway
cat "$scratch/out"
# Batches that do not divide the count, and one ping to a write.
for batch in 1 7 4096; do
  expect 0 "  received  200" "" "$talon" bench "$url" --calls 200 --oneway --batch $batch
done
# Calls kept in flight: every echo intact at each depth, calls that do not
# divide by it included; the JSON says the depth.
for depth in 1 7 64; do
  expect 0 "*  rate" "" "$talon" bench "$url" --calls 200 --size 100 --depth $depth
done
expect 0 "" "" "$talon" bench "$url" --calls 300 --depth 32 --json
json_is 'j["depth"] == 32 and j["calls"] == 300 and j["p50_ms"] > 0 and j["p99_ms"] >= j["p50_ms"] and j["calls_per_s"] > 0'
expect 0 "" "" "$talon" bench "$url" --calls 10 --json
json_is 'j["depth"] == 1 and j["calls"] == 10'
expect 2 "" "--depth: 0 is outside 1..4096" "$talon" bench "$url" --depth 0
expect 2 "" "--depth: 4097 is outside 1..4096" "$talon" bench "$url" --depth 4097
expect 2 "" "--depth is for echo" "$talon" bench "$url" --oneway --depth 4
expect 2 "" "--batch is for --oneway" "$talon" bench "$url" --batch 8
expect 2 "" "" "$talon" bench "$url" --oneway --batch 0
expect 2 "" "--size is for echo" "$talon" bench "$url" --oneway --size 10
expect 0 "" "" "$talon" bench "$url" --calls 50 --oneway --json
json_is 'j["ok"] is True and j["calls"] == 50 and j["batch"] == 64 and j["received"] == 50 and j["messages_per_s"] > 0'

# The servant counts pings by the token they carry; count with a token says
# how many carried it, count without one every request, as it always did.
# Each call is a connection of its own, so the last may need a moment.
count_of() { "$talon" call "$url" count "$@" --returns ulong --timeout 1000 | tr -d '\r'; }
total=$(count_of)
for token in 7 7 9 7; do
  "$talon" call "$url" ping "ulong:$token" --oneway --timeout 1000 || fail "ping with token $token failed"
done
"$talon" call "$url" ping --oneway --timeout 1000 || fail "ping without a token failed"
tries=0
while [ "$(count_of ulong:7)" -lt 3 ] && [ $tries -lt 20 ]; do
  tries=$((tries + 1))
  sleep 0.1
done
while IFS='|' read -r token want; do
  [ "$(count_of $token)" = "$want" ] || fail "count $token gave $(count_of $token), want $want"
done <<EOF
ulong:7|3
ulong:9|1
ulong:8|0
EOF
# The total: the five pings, the counts since the first (at least one
# while waiting, three of the table) and this one.
[ "$(count_of)" -ge $((total + 10)) ] || fail "count without a token gave $(count_of), want at least $((total + 10))"

stop_server

# A servant that loses pings fails the run, whatever the transport.
start_server 1 python3 "$(dirname "$0")/forgetful_server.py"
url=$(server_line 1)
expect 1 "  received  0" "the servant received 0 of 5 pings" "$talon" bench "$url" --calls 5 --oneway --timeout 2000
expect 1 "" "the servant received 0 of 3 pings" "$talon" bench "$url" --calls 3 --oneway --json --timeout 2000
json_is 'j["ok"] is False and j["calls"] == 3 and j["received"] == 0'
stop_server
# Other clients' requests between a run's two counts are none of its own:
# a servant whose total grows by 1000 more with every count still gets the
# run's own number right.
start_server 1 python3 "$(dirname "$0")/busy_server.py"
url=$(server_line 1)
expect 0 "  received  200" "" "$talon" bench "$url" --calls 200 --oneway --timeout 2000
[ -s "$scratch/err" ] && fail "the busy servant's run said: $(cat "$scratch/err")"
stop_server
# A peer that answers only once 8 calls wait: --depth 8 keeps them in
# flight (replies newest first, matched by id), --depth 4 runs into its
# timeout.
start_server 1 python3 "$(dirname "$0")/holding_server.py" 8
url=$(server_line 1)
expect 0 "" "" "$talon" bench "$url" --calls 64 --depth 8 --json --timeout 2000
json_is 'j["calls"] == 64 and j["depth"] == 8'
expect 1 "" "TIMEOUT" "$talon" bench "$url" --calls 64 --depth 4 --timeout 300
stop_server
# Nobody listening: the failure as JSON too.
expect 1 "" "ECONNREFUSED" "$talon" bench iiop://127.0.0.1:1/Echo --calls 1 --json --timeout 1000
json_is 'j["ok"] is False and j["name"] == "ECONNREFUSED"'
finish
