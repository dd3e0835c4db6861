#!/bin/sh
# Drives the talon tool as a user would: `talon serve` in the background on
# port 0 (iiop and uiop), then call, ping and decode against it and against
# known octets, exit codes included. Usage: cli_test.sh PATH_TO_TALON
set -u
talon=$1
. "$(dirname "$0")/lib.sh"

# Multicast would leave the host unless the suite runs in its private
# network namespace, which the runner announces with TALON_PRIVATE_NET=1.
lines=3
group=
if [ "${TALON_PRIVATE_NET:-}" = 1 ]; then
  lines=4
  group="--endpoint group,miop,*,0"
elif [ "${TALON_REQUIRE_MULTICAST:-}" = 1 ]; then
  fail "multicast is required, but the private test network is not there"
fi
# shellcheck disable=SC2086
start_server $lines "$talon" serve --endpoint iiop,iiop,127.0.0.1,0,NODELAY --endpoint dgram,uiop,127.0.0.1,0 \
  $group --reference
iiop=$(sed -n 1p "$scratch/server.out")
uiop=$(sed -n 2p "$scratch/server.out")
reference=$(sed -n "${lines}p" "$scratch/server.out")
case $iiop in iiop://127.0.0.1:*/Echo) ;; *) fail "first URL is '$iiop'" ;; esac
case $uiop in uiop://127.0.0.1:*/Echo) ;; *) fail "second URL is '$uiop'" ;; esac
nobody=${iiop%/Echo}/Nobody

# Loopback calls take microseconds; a short bound keeps a broken library
# from stretching the test past its own timeout.
call() { "$talon" call "$@" --timeout 1000; }

# Calls, with and without --returns, on both transports.
expect 0 -2 "" call "$iiop" add long:5 long:-7 --returns long
expect 0 -2147483648 "" call "$iiop" add long:2147483647 long:1 --returns long
expect 0 feffffff "" call "$iiop" add long:5 long:-7
expect 0 "hello there" "" call "$uiop" echo_string "string:hello there" --returns string
expect 0 00017f80ff "" call "$uiop" echo seq:00017f80ff --returns seq
printf 'abc' >"$scratch/payload"
expect 0 03000000616263 "" call "$iiop" echo "seq@$scratch/payload" --timeout=2000
expect 0 "" "" call "$iiop" ping
expect 0 "" "" call "$iiop" add octet:1 char:x short:-3 ushort:65535 ulong:0x10 --oneway

# "count" counts every request, oneway ones and itself included.
call "$iiop" count --returns ulong >"$scratch/count1"
call "$iiop" ping --oneway
call "$iiop" count --returns ulong >"$scratch/count2"
[ $(($(cat "$scratch/count1") + 2)) -eq "$(cat "$scratch/count2")" ] ||
  fail "count went from $(cat "$scratch/count1") to $(cat "$scratch/count2") over a oneway ping"

# A oneway ping to the multicast group reaches the servant. It travels on
# another socket than the count, so the count may need a moment to see it.
if [ -n "$group" ]; then
  miop=$(sed -n 3p "$scratch/server.out")
  case $miop in miop://231.255.255.250:*/Echo) ;; *) fail "third URL is '$miop'" ;; esac
  before=$(call "$iiop" count --returns ulong)
  expect 0 "" "" call "$miop" ping --oneway
  tries=0
  while [ "$(call "$iiop" count --returns ulong)" -lt $((before + 2 + tries)) ] && [ $tries -lt 20 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  [ $tries -lt 20 ] || fail "the multicast ping did not reach the servant"
fi

# --trace shows the messages as they travel; decode reads them back.
call "$iiop" add long:5 long:-7 --trace >/dev/null 2>"$scratch/trace"
sed -n 's/^> //p' "$scratch/trace" >"$scratch/sent"
sed -n 's/^< //p' "$scratch/trace" >"$scratch/received"
expect 0 '*operation          4 octets "add" and NUL' "" sh -c "'$talon' decode - <'$scratch/sent'"
expect 0 "*arguments          8 octets 05000000f9ffffff" "" sh -c "'$talon' decode - <'$scratch/sent'"
expect 0 "*results            4 octets feffffff" "" sh -c "'$talon' decode - <'$scratch/received'"

# Exception replies: name and code on stderr, exit 1.
expect 1 "" "BAD_OPERATION (508)" call "$iiop" frobnicate
expect 1 "" "OBJECT_NOT_EXIST (511)" call "$iiop" fail ulong:511
expect 1 "" "UNKNOWN (7)" call "$uiop" fail ulong:7
expect 1 "" "MARSHAL (510)" call "$iiop" add long:5 --returns long
expect 1 "" "OBJECT_NOT_EXIST (511)" call "$nobody" echo seq:00
expect 1 "" "value 2 (long)" call "$iiop" add long:1 long:2 --returns long,long
expect 1 "" "ECONNREFUSED" call iiop://127.0.0.1:1/Echo ping --timeout 500

# Bad usage: one line, exit 2.
expect 2 "" "want URL and OPERATION" call "$iiop"
expect 2 "" "is not a type" call "$iiop" add float:1
expect 2 "" "outside" call "$iiop" add long:2147483648
expect 2 "" "is not a number" call "$iiop" add ulong:-1x
expect 2 "" "not an object URL" call iiop:/127.0.0.1:1/Echo ping
expect 2 "" "no reply to decode" call "$iiop" count --oneway --returns ulong
expect 2 "" "unknown option" call "$iiop" ping --bogus
expect 2 "" "not a command" "$talon" frobnicate
expect 2 "" "is not NODELAY" "$talon" serve --endpoint a,iiop,127.0.0.1,0,nodelay
expect 2 "" "given twice" "$talon" serve --endpoint a,iiop,127.0.0.1,0 --endpoint a,uiop,127.0.0.1,0

# ping.
expect 0 "*answered _is_a with TRUE in" "" "$talon" ping "$iiop" --timeout 1000
expect 0 "*answered _is_a with TRUE in" "" "$talon" ping "$uiop" --timeout 1000
expect 1 "*did not answer: OBJECT_NOT_EXIST (511)" "" "$talon" ping "$nobody" --timeout 1000

# decode: the server's own reference names the URLs it printed.
expect 0 "*URL                $iiop" "" "$talon" decode "$reference"
expect 0 "*URL                $uiop" "" "$talon" decode "$reference"
# A Request for "echo" (4 letters and NUL) on key "abc" with no arguments:
# 41 octets, size 29.
request="4e424f50 01 00 01 00 1d000000 00000000 01000000 01 03000000 616263 05000000 6563686f00 00000000"
expect 0 '*operation          5 octets "echo" and NUL' "" "$talon" decode "$request"
printf '%s\n' "$request" >"$scratch/request.hex"
expect 0 "*size               29 body octets" "" sh -c "'$talon' decode - <'$scratch/request.hex'"
# A big-endian Request: the size and every length are read that way.
expect 0 "*object key         3 octets 616263" "" "$talon" decode \
  "4e424f50 01 00 00 00 0000001d 00000000 00000001 01 00000003 616263 00000005 6563686f00 00000000"
# The exception reply for an unknown operation.
reply="4e424f50 01 00 01 01 3c000000 00000000 01000000 01000000
  24000000 49444c3a6f6d672e6f72672f434f5242412f4241445f4f5045524154494f4e3a312e3000 00000000 fc010000"
expect 0 "*result code        BAD_OPERATION (508)" "" "$talon" decode "$reply"
# A reference with one profile: tag 0, 1.0, 10.0.0.1, port 2000, key k1.
expect 0 "*URL                iiop://10.0.0.1:2000/k1" "" "$talon" decode \
  "00000000 01000000 00000000 18000000 01 01 00 09000000 31302e302e302e3100 d007 02000000 6b31"
# Malformed input: where and why it stops, exit 1.
expect 1 "" "stops at offset 25: object key of 69 octets" "$talon" decode \
  "4e424f50 01 00 01 00 1d000000 00000000 01000000 01 45000000 616263"
expect 1 "*refused: version 2.0" "" "$talon" decode "4e424f50 02 00 01 05 00000000"
expect 1 "" "stops at offset 19: host text of 17 octets" "$talon" decode \
  "00000000 01000000 00000000 1c000000 01 01 00 11000000 3131313131313131313131313131313100 d007 00000000"
expect 1 "" "1000 profiles cannot fit" "$talon" decode "00000000 e8030000 00000000"
expect 2 "" "is not a hex digit" "$talon" decode "4e42zz"
expect 2 "" "odd number of hex digits" "$talon" decode "4e4"

# Every command has its help.
for command in serve call ping decode bench demo; do
  expect 0 "*usage: talon $command" "" "$talon" "$command" --help
done

stop_server
[ "$server_status" -eq 0 ] || fail "talon serve exited $server_status on SIGTERM"
finish
