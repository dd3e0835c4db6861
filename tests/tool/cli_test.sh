#!/bin/sh
# Drives the talon tool as a user would: `talon serve` in the background on
# port 0 (iiop and uiop), then call, ping and decode against it and against
# known octets, exit codes included.
# Usage: cli_test.sh PATH_TO_TALON LARGEST_MESSAGE_BODY
set -u
largest_body=$2
. "$(dirname "$0")/lib.sh"
program talon "$1"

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
# Limits at the top of their ranges are taken as they are.
# shellcheck disable=SC2086
start_server $lines "$talon" serve \
  --endpoint "iiop,iiop,127.0.0.1,0,NODELAY,MAXMSG=$largest_body,MAXCONN=4294967295,BACKLOG=2147483647,IDLE=86400" \
  --endpoint dgram,uiop,127.0.0.1,0 \
  $group --reference
iiop=$(server_line 1)
uiop=$(server_line 2)
reference=$(server_line "$lines")
case $iiop in iiop://127.0.0.1:*/Echo) ;; *) fail "first URL is '$iiop'" ;; esac
case $uiop in uiop://127.0.0.1:*/Echo) ;; *) fail "second URL is '$uiop'" ;; esac
nobody=${iiop%/Echo}/Nobody

# Loopback calls take microseconds; a short bound keeps a broken library
# from stretching the test past its own timeout.
call() { "$talon" call "$@" --timeout 1000; }
# The same, for a figure read back: its text alone.
call_text() { call "$@" | tr -d '\r'; }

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
call_text "$iiop" count --returns ulong >"$scratch/count1"
call "$iiop" ping --oneway
call_text "$iiop" count --returns ulong >"$scratch/count2"
[ $(($(cat "$scratch/count1") + 2)) -eq "$(cat "$scratch/count2")" ] ||
  fail "count went from $(cat "$scratch/count1") to $(cat "$scratch/count2") over a oneway ping"

# "delay" answers with its argument from the loop's timer, in due order,
# serving other calls meanwhile; out of its range it is BAD_OPERATION.
expect 0 0 "" call "$iiop" delay long:0 --returns long
expect 0 60 "" call "$uiop" delay long:60 --returns long
expect 1 "" "BAD_OPERATION (508)" call "$iiop" delay long:-1
expect 1 "" "BAD_OPERATION (508)" call "$iiop" delay long:60001
expect 1 "" "MARSHAL (510)" call "$iiop" delay
: >"$scratch/delays"
(call_text "$iiop" delay long:900 --returns long >>"$scratch/delays") &
late=$!
(call_text "$iiop" delay long:300 --returns long >>"$scratch/delays") &
early=$!
expect 0 3 "" call "$iiop" add long:1 long:2 --returns long
[ ! -s "$scratch/delays" ] || fail "a call waited behind a delay: $(cat "$scratch/delays")"
wait $late $early
[ "$(tr '\n' ' ' <"$scratch/delays")" = "300 900 " ] || fail "delays answered as '$(cat "$scratch/delays")'"

# A oneway ping to the multicast group reaches the servant. It travels on
# another socket than the count, so the count may need a moment to see it.
if [ -n "$group" ]; then
  miop=$(server_line 3)
  case $miop in miop://231.255.255.250:*/Echo) ;; *) fail "third URL is '$miop'" ;; esac
  before=$(call_text "$iiop" count --returns ulong)
  expect 0 "" "" call "$miop" ping --oneway
  tries=0
  while [ "$(call_text "$iiop" count --returns ulong)" -lt $((before + 2 + tries)) ] && [ $tries -lt 20 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  [ $tries -lt 20 ] || fail "the multicast ping did not reach the servant"
  # The servant in the group, on this very host, answers twoway calls.
  expect 0 "*$miop answered _is_a with TRUE" "" "$talon" ping "$miop" --timeout 1000
  expect 0 5 "" call "$miop" add long:2 long:3 --returns long
  # A group port nobody serves gets silence, which the tool explains. (The
  # uiop endpoint's port: bound on 127.0.0.1, no group member can hold it.)
  silent=${uiop#uiop://127.0.0.1:}
  silent=${silent%/Echo}
  expect 1 "" "oneway calls (--oneway) are the ones that get no reply" \
    "$talon" ping "miop://231.255.255.250:$silent/Echo" --timeout 300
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
# A limit word the ORB would refuse is named with its range, as a usage
# error, before anything opens.
while IFS='|' read -r word range; do
  expect 2 "" "'$word': $range (decimal digits)" timeout 10 "$talon" serve --endpoint "a,iiop,127.0.0.1,0,NODELAY,$word"
done <<EOF
IDLE=abc|IDLE takes 0 to 86400 seconds, 0 for never
IDLE|IDLE takes 0 to 86400 seconds, 0 for never
STALL=86401|STALL takes 0 to 86400 seconds, 0 for never
STALL=-1|STALL takes 0 to 86400 seconds, 0 for never
MAXCONN=0|MAXCONN takes 1 to 4294967295 connections
MAXCONN=0x10|MAXCONN takes 1 to 4294967295 connections
MAXMSG=$((largest_body + 1))|MAXMSG takes 1 to $largest_body octets
MAXQUEUE=4294967296|MAXQUEUE takes 1 to 4294967295 octets
BACKLOG=2147483648|BACKLOG takes 1 to 2147483647 connections
BACKLOG=+5|BACKLOG takes 1 to 2147483647 connections
TRIM=0|TRIM takes 1 to 86400000 milliseconds
EOF
expect 2 "" "given twice" "$talon" serve --endpoint a,iiop,127.0.0.1,0 --endpoint a,uiop,127.0.0.1,0

# Ports: serve and URLs read them by one rule, decimal digits without a
# leading zero up to 65535; 0 lets serve's system choose, and names no peer
# in a URL. (- : serve would take it; not tried on a fixed port.)
while IFS='|' read -r port serve_status url_status url_err; do
  if [ "$serve_status" = 2 ]; then
    # (A serve that took the port would serve: bounded, it fails.)
    expect 2 "" "'$port' is not a port (1 to 65535, or 0" timeout 10 "$talon" serve --endpoint "a,iiop,127.0.0.1,$port"
  fi
  expect "$url_status" "" "$url_err" "$talon" ping "iiop://127.0.0.1:$port/Echo" --timeout 500
done <<EOF
0|-|2|is not an object URL
00080|2|2|is not an object URL
080|2|2|is not an object URL
0x50|2|2|is not an object URL
65536|2|2|is not an object URL
+80|2|2|is not an object URL
1|-|1|ECONNREFUSED
EOF
# Hosts: none is malformed; IPv6 text is said to be one.
while IFS='|' read -r url reason; do
  expect 2 "" "$reason" "$talon" ping "$url" --timeout 500
done <<EOF
iiop://:7000/Echo|is not an object URL
uiop:///Echo|is not an object URL
iiop://[::1]:7000/Echo|names an IPv6 address; talon speaks IPv4 only
iiop://[::1]/Echo|names an IPv6 address; talon speaks IPv4 only
miop://ff02::1:7000/Echo|names an IPv6 address; talon speaks IPv4 only
EOF
expect 2 "" "'::1' is IPv6 text; talon speaks IPv4 only" timeout 10 "$talon" serve --endpoint "a,iiop,::1,0"

# ping; a failure is a diagnostic, on standard error only.
expect 0 "*answered _is_a with TRUE in" "" "$talon" ping "$iiop" --timeout 1000
expect 0 "*answered _is_a with TRUE in" "" "$talon" ping "$uiop" --timeout 1000
expect 1 "" "did not answer: OBJECT_NOT_EXIST (511)" "$talon" ping "$nobody" --timeout 1000
no_stdout

# Limits the tool names when it refuses: the URL parser's 255 characters,
# the 64-octet key a server reads, the 32 characters of a servant key, the
# group a miop endpoint serves. 236 k's make a URL of exactly 255.
k236=$(printf "%236s" "" | tr " " k)
expect 2 "" "the object key has 236 characters; a server reads keys of at most 64" \
  call "iiop://127.0.0.1:1/$k236" ping
expect 2 "" "the URL has 256 characters; an object URL has at most 255" call "iiop://127.0.0.1:1/${k236}k" ping
expect 2 "" "the URL has 256 characters; an object URL has at most 255" "$talon" ping "iiop://127.0.0.1:1/${k236}k"
expect 2 "" "keys of at most 32" "$talon" serve --key "$(printf "%33s" "" | tr " " k)"
expect 2 "" "a miop endpoint serves the group 231.255.255.250" "$talon" serve --endpoint m,miop,127.0.0.1,0

# Arguments from files and standard input. A 1 MiB string cannot be given on
# a command line; from a file it goes and comes back whole.
head -c 1048576 /dev/zero | tr '\0' s >"$scratch/mib"
expect 0 "" "" call "$iiop" echo_string "string@$scratch/mib" --returns string
[ "$(wc -c <"$scratch/out")" -eq 1048577 ] || fail "a 1 MiB string came back as $(wc -c <"$scratch/out") octets"
expect 0 "text from a pipe" "" sh -c "printf 'text from a pipe' | '$talon' call '$iiop' echo_string string@- --returns string"
expect 0 0a0b0c "" sh -c "printf '\\n\\013\\014' | '$talon' call '$uiop' echo seq@- --returns seq"
# Octets that a text-mode read would change: CR LF, Ctrl-Z.
expect 0 0d0a1a78 "" sh -c "printf '\\r\\n\\032x' | '$talon' call '$uiop' echo seq@- --returns seq"
# Streams have no size to look at first: they are read to their end, and
# refused once they pass what a message body may carry (/dev/zero never
# ends). Pipes, FIFOs and /dev are POSIX's.
if [ -z "$crlf" ]; then
  mkfifo "$scratch/fifo"
  while IFS='|' read -r want_status want_out want_err command; do
    expect "$want_status" "$want_out" "$want_err" sh -c "$command"
  done <<EOF
0|616263||printf abc | '$talon' call '$iiop' echo seq@/dev/stdin --returns seq --timeout 1000
0|from a fifo||timeout 5 sh -c "printf 'from a fifo' >'$scratch/fifo'" & '$talon' call '$iiop' echo_string string@'$scratch/fifo' --returns string --timeout 1000
2||'/dev/zero' is larger than a message body may carry ($largest_body octets)|'$talon' call '$iiop' echo seq@/dev/zero
2||'/dev/stdin' is larger than a message body may carry|head -c $((largest_body + 1)) /dev/zero | '$talon' call '$iiop' echo seq@/dev/stdin
EOF
fi
expect 2 "" "'$scratch' is a directory" call "$iiop" echo "seq@$scratch"
expect 2 "" "cannot read '$scratch/missing'" call "$iiop" echo "string@$scratch/missing"
# (Not named "nul": on Windows that is the null device, wherever it lies.)
printf 'a\000b' >"$scratch/with-nul"
expect 2 "" "holds a NUL" call "$iiop" echo_string "string@$scratch/with-nul"
expect 2 "" "only one argument" sh -c "'$talon' call '$iiop' add seq@- seq@- </dev/null"
expect 2 "" "only seq@FILE and string@FILE" call "$iiop" add long@x
# The size check counts the Request header too, and names the limit of the
# transport: a body that alone fits, with its headers does not.
head -c $((largest_body - 4)) /dev/zero >"$scratch/body"
expect 2 "" "a message body has at most $largest_body" call "$iiop" echo "seq@$scratch/body"
head -c 65470 /dev/zero >"$scratch/datagram"
expect 2 "" "a uiop message has at most 65507" call "$uiop" echo "seq@$scratch/datagram"
expect 2 "" "a uiop message has at most 65507" "$talon" bench "$uiop" --size 65470 --calls 1

# --json: one object per result on standard output, the same exit codes.
expect 0 "" "" call "$iiop" add long:5 long:-7 --returns long --json
json_is 'j["ok"] is True and j["operation"] == "add" and j["results"] == [-2] and j["rtt_ms"] >= 0 and j["url"].endswith("/Echo")'
expect 0 "" "" call "$uiop" echo_string "string:a \"quoted\" text" --returns string --json
json_is 'j["results"] == ["a \"quoted\" text"]'
expect 0 "" "" call "$iiop" echo seq:00ff --returns seq --json
json_is 'j["results"] == ["00ff"]'
expect 0 "" "" call "$iiop" add long:5 long:-7 --json
json_is 'j["body_hex"] == "feffffff" and "results" not in j'
expect 1 "" "OBJECT_NOT_EXIST (511)" call "$iiop" fail ulong:511 --json
json_is 'j["ok"] is False and j["code"] == 511 and j["name"] == "OBJECT_NOT_EXIST"'
expect 0 "" "" "$talon" ping "$iiop" --json
json_is 'j["ok"] is True and j["is_a"] is True and j["rtt_ms"] >= 0'
expect 1 "" "did not answer" "$talon" ping "$nobody" --json --timeout 1000
json_is 'j["ok"] is False and j["code"] == 511'
expect 0 "" "" "$talon" bench "$iiop" --calls 20 --size 10 --json
json_is 'j["calls"] == 20 and j["size"] == 10 and 0 <= j["p50_ms"] <= j["p99_ms"] and j["calls_per_s"] > 0'
expect 0 "" "" "$talon" decode --json "4e424f50 01 00 01 00 1d000000 00000000 01000000 01 03000000 616263 05000000 6563686f00 00000000"
json_is 'j["ok"] and j["sections"][0]["fields"][4] == {"offset": 8, "name": "size", "value": "29 body octets"} and {"offset": 21, "name": "object key", "value": "3 octets 616263 \"abc\""} in j["sections"][1]["fields"]'
expect 1 "" "stops at offset 25" "$talon" decode --json "4e424f50 01 00 01 00 1d000000 00000000 01000000 01 45000000 616263"
json_is 'j["ok"] is False and j["stopped"]["offset"] == 25 and len(j["sections"][1]["refused"]) == 1'
expect 2 "" "unknown option" "$talon" serve --json

# The version, with -V as its short form.
for option in --version -V; do
  expect 0 "" "" "$talon" $option
  grep -qx "talon [0-9]*\.[0-9]*\.[0-9]*" "$scratch/out" || fail "$option printed '$(cat "$scratch/out")'"
done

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

# Output that cannot be written is a failure, whatever the command: exit 1,
# and a message on standard error. (/dev/full is Linux's.)
if [ -z "$crlf" ] && [ -c /dev/full ]; then
  while read -r command; do
    expect 1 "" "cannot write standard output: No space left on device" sh -c "$command >/dev/full"
  done <<EOF
'$talon' call '$iiop' add long:5 long:-7 --returns long --json
'$talon' call '$iiop' add long:5 long:-7 --returns long
'$talon' call '$iiop' add long:5 long:-7
'$talon' call '$iiop' ping --oneway --json
'$talon' ping '$iiop'
'$talon' ping '$nobody' --json --timeout 1000
'$talon' bench '$iiop' --calls 5
'$talon' bench '$iiop' --calls 5 --oneway --json
'$talon' decode '$request'
'$talon' decode --json '$request'
'$talon' demo
'$talon' --version
'$talon' --help
'$talon' call --help
timeout 10 '$talon' serve
EOF
fi

# Every command has its help.
for command in serve call ping decode bench demo; do
  expect 0 "*usage: talon $command" "" "$talon" "$command" --help
done

stop_server
[ "$server_status" -eq 0 ] || fail "talon serve exited $server_status on Ctrl-C"
finish
