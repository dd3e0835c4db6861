#!/bin/sh
# The NBOP dissector read by tshark on a capture of real talon traffic:
# dumpcap records the loopback interface of the private test network while
# `talon serve` answers the tool and a raw client, then tshark must show the
# fields and Info texts of each message, reassemble a message split across
# TCP segments, split a segment holding two, and mark malformed datagrams
# with expert info instead of failing. Skips (exit 77) where tshark, dumpcap
# or the private network namespace is missing.
# Usage: wireshark_test.sh PATH_TO_TALON PATH_TO_NBOP_LUA
set -u
dissector=$2
skip() {
  echo "SKIP: $*"
  exit 77
}
command -v tshark >/dev/null 2>&1 || skip "tshark is not installed (scripts/install-deps.sh installs it)"
command -v dumpcap >/dev/null 2>&1 || skip "dumpcap is not installed"
# Capturing is only done where no traffic but the test's own can be seen.
[ "${TALON_PRIVATE_NET:-}" = 1 ] || skip "not inside the private test network (scripts/run-tests.sh as root)"
. "$(dirname "$0")/lib.sh"
program talon "$1"

capture=$scratch/nbop.pcapng
dumpcap -q -i lo -w "$capture" >"$scratch/dumpcap.err" 2>&1 &
dumpcap_pid=$!
tries=0
until grep -q "Capturing on" "$scratch/dumpcap.err"; do
  if ! kill -0 "$dumpcap_pid" 2>/dev/null || [ $tries -ge 100 ]; then
    cat "$scratch/dumpcap.err" >&2
    fail "dumpcap did not start"
    finish
  fi
  tries=$((tries + 1))
  sleep 0.1
done

start_server 2 "$talon" serve --endpoint iiop,iiop,127.0.0.1,0 --endpoint dgram,uiop,127.0.0.1,0
iiop=$(server_line 1)
uiop=$(server_line 2)
call() { "$talon" call "$@" --timeout 2000; }
expect 0 hello "" call "$iiop" echo_string string:hello --returns string
expect 1 "" "OBJECT_NOT_EXIST (511)" call "$iiop" fail ulong:511
expect 0 "" "" call "$uiop" echo_string string:datagram --returns string
# 100000 octets cross the loopback's 65536-octet MTU: at least two segments.
head -c 100000 /dev/zero >"$scratch/large"
expect 0 "" "" call "$iiop" echo "seq@$scratch/large"

# Two Requests in one segment, the second big endian; then datagrams that
# are not whole messages.
port_of() { echo "$1" | sed 's|.*://127.0.0.1:\([0-9]*\)/.*|\1|'; }
cat >"$scratch/raw_client.py" <<'PY'
import socket, struct, sys
def request(little, request_id, operation, args=b""):
    e = "<" if little else ">"
    op = operation + b"\0"
    body = (struct.pack(e + "II", 0, request_id) + b"\x01" + struct.pack(e + "I", 4) + b"Echo"
            + struct.pack(e + "I", len(op)) + op + struct.pack(e + "I", 0) + args)
    return b"NBOP\x01\x00" + (b"\x01" if little else b"\x00") + b"\x00" + struct.pack(e + "I", len(body)) + body
both = request(True, 900001, b"count") + request(False, 900002, b"echo_string", struct.pack(">I", 4) + b"big\0")
stream = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
stream.sendall(both)
got = b""
replies = 0
while replies < 2:
    chunk = stream.recv(65536)
    if not chunk:
        break
    got += chunk
    while len(got) >= 12 and len(got) >= 12 + struct.unpack_from("<I", got, 8)[0]:
        got = got[12 + struct.unpack_from("<I", got, 8)[0]:]
        replies += 1
print(f"{replies} replies")
datagram = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
datagram.sendto(b"NBOP\x01\x00\x01", ("127.0.0.1", int(sys.argv[2])))
datagram.sendto(request(True, 900003, b"echo")[:30], ("127.0.0.1", int(sys.argv[2])))
cut = bytearray(request(True, 900004, b"echo"))
cut[8:12] = struct.pack("<I", 7)  # the body ends inside the object key
datagram.sendto(bytes(cut), ("127.0.0.1", int(sys.argv[2])))
PY
expect 0 "2 replies" "" python3 "$scratch/raw_client.py" "$(port_of "$iiop")" "$(port_of "$uiop")"
sleep 0.5 # let the last datagrams reach the capture
stop_server
kill -INT "$dumpcap_pid"
wait "$dumpcap_pid" 2>/dev/null

shark() {
  tshark -r "$capture" -X lua_script:"$dissector" -o tcp.try_heuristic_first:TRUE \
    -o udp.try_heuristic_first:TRUE "$@" 2>>"$scratch/tshark.err"
}
fields() {
  filter=$1
  shift
  for field in "$@"; do set -- "$@" -e "$field"; shift; done
  shark -Y "$filter" -T fields -E 'separator=|' "$@"
}
has() { # has FILE LINE: LINE is one whole line of FILE
  grep -q -x -F -e "$2" "$1" || fail "no line '$2' in: $(cat "$1")"
}
fields nbop _ws.col.Info >"$scratch/info"

# Request and Reply on the stream, their ids matching.
id=$(sed -n 's|^Request \([0-9]*\) echo_string → Echo$|\1|p' "$scratch/info" | head -n 1)
[ -n "$id" ] || fail "no 'Request N echo_string → Echo' in: $(cat "$scratch/info")"
has "$scratch/info" "Reply $id OK"
fields "tcp && nbop.request_id == $id && nbop.type == 0" nbop.magic nbop.version nbop.byte_order nbop.type \
  nbop.service_contexts nbop.response_expected nbop.object_key nbop.operation >"$scratch/request"
has "$scratch/request" "NBOP|1.0|1|0|0|1|4563686f|echo_string"

# The exception reply.
fields "nbop.reply_status == 1" _ws.col.Info nbop.exception_id nbop.exception_code >"$scratch/exception"
grep -q -x "Reply [0-9]* OBJECT_NOT_EXIST|IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0|511" "$scratch/exception" ||
  fail "exception reply shown as: $(cat "$scratch/exception")"

# Over UDP, found by the same heuristic.
fields "udp && nbop.type == 0 && nbop.operation == \"echo_string\"" _ws.col.Info >"$scratch/udp"
grep -q -x "Request [0-9]* echo_string → Echo" "$scratch/udp" || fail "no UDP Request in: $(cat "$scratch/udp")"

# Reassembled: the 100000-octet echo in one message each way (headers
# around the sequence: 34 octets in the Request, 16 in the Reply).
fields "nbop.operation == \"echo\" && tcp" nbop.size >"$scratch/large_request"
has "$scratch/large_request" 100034
fields "tcp && nbop.type == 1 && nbop.size == 100016" nbop.size tcp.reassembled.length >"$scratch/large_reply"
has "$scratch/large_reply" "100016|100028"

# Two messages in one segment, each in its own byte order.
fields "nbop.request_id == 900001" _ws.col.Info nbop.byte_order nbop.request_id >"$scratch/two"
has "$scratch/two" "Request 900001 count → Echo, Request 900002 echo_string → Echo|1,0|900001,900002"

# Malformed datagrams, each with expert info: 7 octets (no whole header);
# 30 of a 42-octet Request (cut short, and its operation runs past the end);
# a size of 7 that ends the body inside the request id (and leaves octets
# that start no message). No Lua error anywhere.
fields "udp && nbop" _ws.expert.message >"$scratch/expert"
has "$scratch/expert" "7 octets, less than a message header"
has "$scratch/expert" "the size announces 30 body octets, 18 follow,operation length needs 4 octets, 1 left at offset 29"
has "$scratch/expert" "request id needs 4 octets, 3 left at offset 16,no NBOP magic"
shark -V >"$scratch/verbose"
if grep -q -i "lua error" "$scratch/verbose" "$scratch/tshark.err"; then
  fail "Lua error: $(grep -i "lua error" "$scratch/verbose" "$scratch/tshark.err" | head -n 3)"
fi
finish
