#!/bin/sh
# `talon proxy` between talon clients and a `talon serve` target: calls,
# exceptions and oneways passed on, a uiop client to an iiop target, a
# target that stops and comes back, and one that answers past the proxy's
# timeout.
# Usage: proxy_test.sh PATH_TO_TALON
set -u
. "$(dirname "$0")/lib.sh"
program talon "$1"

target_pid=
proxy_pid=
trap 'kill "$target_pid" 2>/dev/null; wait "$target_pid" 2>/dev/null; cleanup' EXIT

# start_target [PORT]: a serve on 127.0.0.1 (REUSEADDR, so that it can take
# its port back at once), its URL in $target.
start_target() {
  proxy_pid=$server_pid
  start_server 1 "$talon" serve --endpoint "iiop,iiop,127.0.0.1,${1:-0},NODELAY,REUSEADDR" --key Echo
  target=$(server_line 1)
  target_pid=$server_pid
  server_pid=$proxy_pid
}
stop_target() {
  kill -INT "$target_pid"
  wait "$target_pid" 2>/dev/null || true
  target_pid=
}

start_target
port=${target##*:}
port=${port%/Echo}
start_server 2 "$talon" proxy --to "$target" --timeout 400 \
  --endpoint iiop,iiop,127.0.0.1,0,NODELAY --endpoint uiop,uiop,127.0.0.1,0
iiop=$(server_line 1)
uiop=$(server_line 2)
case $iiop in iiop://127.0.0.1:*/Echo) ;; *) fail "first URL is '$iiop'" ;; esac
case $uiop in uiop://127.0.0.1:*/Echo) ;; *) fail "second URL is '$uiop'" ;; esac

call() { "$talon" call "$@" --timeout 2000; }

# Results, exceptions with their codes, and a uiop client to the iiop target.
while IFS='|' read -r status out err url args; do
  # shellcheck disable=SC2086
  expect "$status" "$out" "$err" call "$url" $args
done <<TABLE
0|5||$iiop|add long:2 long:3 --returns long
0|00017f80ff||$iiop|echo seq:00017f80ff --returns seq
0|hello||$uiop|echo_string string:hello --returns string
0|-2||$uiop|add long:5 long:-7 --returns long
1||OBJECT_NOT_EXIST (511)|$iiop|fail ulong:511
1||UNKNOWN (7)|$uiop|fail ulong:7
1||BAD_OPERATION (508)|$iiop|frobnicate
1||MARSHAL (510)|$iiop|add long:5
0|150||$iiop|delay long:150 --returns long
TABLE

# The table's string argument has no space; one with a space, exactly.
expect 0 "hello there" "" call "$uiop" echo_string "string:hello there" --returns string

# Oneways reach the target as oneways, counted there by their token. The
# count travels another connection, so it may need a moment to see them.
for i in 1 2 3; do
  expect 0 "" "" call "$iiop" ping ulong:4242 --oneway
done
tries=0
while [ "$("$talon" call "$target" count ulong:4242 --returns ulong | tr -d '\r')" != 3 ] && [ $tries -lt 20 ]; do
  tries=$((tries + 1))
  sleep 0.1
done
expect 0 3 "" call "$target" count ulong:4242 --returns ulong

# Oneways keep their place among the calls on the way through: the count
# that follows a run of pings on the client's connection sees every one.
expect 0 "  received  500" "" "$talon" bench "$iiop" --calls 500 --oneway --batch 50

# Answered past the proxy's timeout: the client gets the exception, and
# the proxy goes on.
expect 1 "" "TIMEOUT (9002)" call "$iiop" delay long:1500
expect 0 5 "" call "$iiop" add long:2 long:3 --returns long

# The target stops: an exception Reply, over either transport; the proxy
# keeps serving and, once the target is back on its port, calls get through.
stop_target
# The first call may meet the connection still closing (CLOSED) or the
# refused connect.
expect 1 "" "" call "$iiop" add long:1 long:1 --returns long
expect 1 "" "ECONNREFUSED" call "$iiop" add long:1 long:1 --returns long
expect 1 "" "ECONNREFUSED" call "$uiop" add long:1 long:1 --returns long
kill -0 "$server_pid" 2>/dev/null || fail "the proxy stopped with its target"
start_target "$port"
expect 0 2 "" call "$iiop" add long:1 long:1 --returns long
expect 0 4 "" call "$uiop" add long:2 long:2 --returns long

# Past --max-pending calls in flight, one more is refused at once with an
# exception carrying TOO_LONG (2); the one in flight still completes.
main_proxy=$server_pid
start_server 1 "$talon" proxy --to "$target" --max-pending 1
narrow=$(server_line 1)
(call "$narrow" delay long:1000 --returns long >"$scratch/slow.out") &
slow=$!
sleep 0.3
expect 1 "" "TOO_LONG (2)" call "$narrow" delay long:0 --returns long
wait $slow
[ "$(tr -d '\r' <"$scratch/slow.out")" = 1000 ] || fail "the call in flight gave '$(cat "$scratch/slow.out")'"
stop_server
server_pid=$main_proxy

# Usage.
expect 2 "" "--to URL is needed" "$talon" proxy
expect 2 "" "not an object URL" "$talon" proxy --to iiop:/127.0.0.1:1/Echo
expect 2 "" "given twice" "$talon" proxy --to "$target" --key A --key A
expect 2 "" "is not NODELAY" "$talon" proxy --to "$target" --endpoint a,iiop,127.0.0.1,0,nodelay

stop_server
[ "$server_status" = 0 ] || fail "the proxy exited $server_status on Ctrl-C"
finish
