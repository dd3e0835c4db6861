#!/bin/sh
# iiops through the tool: serve's TLS endpoint words, the --ca, --cert and
# --key options of call, ping and bench, and proxy putting TLS in front of
# a plain server. Certificates are made here (support/make_certs.sh).
# Usage: tls_tool_test.sh PATH_TO_TALON [unavailable]
# With `unavailable`, for a build without TLS: iiops is refused, with 9014.
# A Windows build gets RSA keys (keel there reads no EC keys); where its
# system's TLS has no server side (Schannel under wine answers
# AcceptSecurityContext with SEC_E_UNSUPPORTED_FUNCTION), the client's cases
# meet a TLS front of the host's (support/tls_front.py) before the plain
# endpoint instead, and the cases that need talon's own TLS server are
# skipped, saying so.
set -u
. "$(dirname "$0")/lib.sh"
program talon "$1"

if [ "${2:-}" = unavailable ]; then
  expect 1 "" "TLS_UNAVAILABLE (9014)" "$talon" call iiops://127.0.0.1:1/Echo _is_a --timeout 1000
  expect 1 "" "TLS_UNAVAILABLE (9014)" "$talon" serve --endpoint x,iiops,127.0.0.1,0,CERT=none.pem,KEY=none.key
  finish
  exit 0
fi

kind=ec
case $1 in *.exe) kind=rsa ;; esac
certs=$scratch/certs
if ! command -v openssl >/dev/null 2>&1 || ! sh "$(dirname "$0")/../support/make_certs.sh" "$certs" $kind; then
  echo "no openssl command to make certificates with: skipped"
  exit 77
fi

proxy_pid=
front_pids=
trap 'for pid in $proxy_pid $front_pids; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done; cleanup' EXIT

# The server's endpoints: the TLS one clients verify against ca, a plain
# one, and three whose certificates a client refuses.
server_files="CERT=$certs/server.pem,KEY=$certs/server.key"
start_server 5 "$talon" serve --endpoint "tls,iiops,127.0.0.1,0,$server_files,CA=$certs/ca.pem,VERIFY=optional" \
  --endpoint plain,iiop,127.0.0.1,0,NODELAY \
  --endpoint "expired,iiops,127.0.0.1,0,CERT=$certs/expired.pem,KEY=$certs/expired.key" \
  --endpoint "elsewhere,iiops,127.0.0.1,0,CERT=$certs/elsewhere.pem,KEY=$certs/elsewhere.key" \
  --endpoint "rogue,iiops,127.0.0.1,0,CERT=$certs/rogue-server.pem,KEY=$certs/rogue-server.key"
tls=$(server_line 1)
plain=$(server_line 2)
expired=$(server_line 3)
elsewhere=$(server_line 4)
rogue=$(server_line 5)
case $tls in iiops://127.0.0.1:*/Echo) ;; *) fail "the TLS endpoint's URL is '$tls'" ;; esac
plain_port=${plain##*:}
plain_port=${plain_port%/Echo}

# front NAME [CA VERIFY]: a TLS front with NAME's certificate before the
# plain endpoint; its URL in $fronted.
front() {
  name=$1
  shift
  python3 "$(dirname "$0")/../support/tls_front.py" "$certs/$name.pem" "$certs/$name.key" "$plain_port" "$@" \
    >"$scratch/front-$name.out" 2>&1 &
  front_pids="$front_pids $!"
  tries=0
  while [ ! -s "$scratch/front-$name.out" ] && [ $tries -lt 100 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  fronted="iiops://127.0.0.1:$(head -n 1 "$scratch/front-$name.out")/Echo"
}

# Whether talon's own TLS server can finish a handshake here.
server_side=1
if ! "$talon" call "$tls" _is_a --ca "$certs/ca.pem" >"$scratch/probe.out" 2>&1 </dev/null; then
  if grep -q SEC_E_UNSUPPORTED_FUNCTION "$scratch/server.err"; then
    server_side=
    echo "skipped: the cases of talon's own TLS server, since this system's TLS has no server side:"
    grep SEC_E_UNSUPPORTED_FUNCTION "$scratch/server.err" | head -n 1 | tr -d '\r'
    command -v python3 >/dev/null 2>&1 || {
      echo "and no python3 for a TLS front: skipped"
      exit 77
    }
    front server "$certs/ca.pem" optional
    tls=$fronted
    front expired
    expired=$fronted
    front elsewhere
    elsewhere=$fronted
    front rogue-server
    rogue=$fronted
  else
    fail "a call to the TLS endpoint failed: $(cat "$scratch/probe.out")"
  fi
fi
tls_port=${tls##*:}
tls_port=${tls_port%/Echo}

# A server that accepts and never answers: a blocking client's handshake
# ends with its timeout.
python3 "$(dirname "$0")/../support/tls_front.py" --stall >"$scratch/stall.out" 2>&1 &
front_pids="$front_pids $!"
tries=0
while [ ! -s "$scratch/stall.out" ] && [ $tries -lt 100 ]; do
  tries=$((tries + 1))
  sleep 0.1
done
stalled="iiops://127.0.0.1:$(head -n 1 "$scratch/stall.out")/Echo"

ca="--ca $certs/ca.pem"
client="--cert $certs/client.pem --key $certs/client.key"
# A certificate with its key in one file; the key in its algorithm's own
# form (PKCS#1 for RSA, SEC 1 for EC) rather than PKCS#8.
cat "$certs/client.pem" "$certs/client.key" >"$certs/client-and-key.pem"
openssl pkey -in "$certs/client.key" -traditional -out "$certs/client-traditional.key" 2>/dev/null ||
  fail "openssl could not write the client's key in its traditional form"
# status|stdout|stderr|command and arguments (split on spaces)
while IFS='|' read -r status out err command; do
  # shellcheck disable=SC2086
  expect "$status" "$out" "$err" "$talon" $command
done <<TABLE
0|hello||call $tls echo_string string:hello --returns string $ca
0|hello||call $tls echo_string string:hello --returns string $ca $client
0|hello||call $tls echo_string string:hello --returns string $ca --cert $certs/client-and-key.pem
0|hello||call $tls echo_string string:hello --returns string $ca --cert $certs/client.pem --key $certs/client-traditional.key
0|hello||call iiops://localhost:$tls_port/Echo echo_string string:hello --returns string $ca
1||TLS_EXPIRED (9009)|call $expired echo_string string:x $ca
1||TLS_NAME (9010)|call $elsewhere echo_string string:x $ca
1||TLS_UNTRUSTED (9008)|call $rogue echo_string string:x $ca
1||TIMEOUT (9002)|call $stalled echo_string string:x $ca --timeout 1000
1||TLS_UNTRUSTED (9008)|call $tls echo_string string:x --ca $certs/other-ca.pem
1||TLS_REFUSED (9011)|call $tls echo_string string:x $ca --cert $certs/rogue-client.pem --key $certs/rogue-client.key
1||TLS_HANDSHAKE (9007)|call iiops://127.0.0.1:$plain_port/Echo echo_string string:x $ca
1||TLS_FILE (9013)|call $tls echo_string string:x --ca $certs/none.pem
1||no private key in it|call $tls echo_string string:x $ca --cert $certs/client.pem
2||concern iiops URLs|call $plain echo_string string:x $ca
2||no --cert is given|call $tls echo_string string:x $ca --key $certs/client.key
0|*answered _is_a with TRUE||ping $tls $ca $client
0|*echo of 100000 octets||bench $tls $ca --calls 20 --size 100000
2||concerns iiops endpoints only|serve --endpoint x,iiop,127.0.0.1,0,CERT=$certs/server.pem
2||needs CERT=file and KEY=file|serve --endpoint x,iiops,127.0.0.1,0,CERT=$certs/server.pem
2||VERIFY takes none, optional or require|serve --endpoint x,iiops,127.0.0.1,0,$server_files,VERIFY=maybe
1|||serve --endpoint x,iiops,127.0.0.1,0,CERT=$certs/server.pem,KEY=$certs/none.key
TABLE
# The file a server cannot use is named, its contents never shown.
expect 1 "" "key file '$certs/none.key'" "$talon" serve --endpoint "x,iiops,127.0.0.1,0,CERT=$certs/server.pem,KEY=$certs/none.key"
expect 1 "" "does not match the certificate" "$talon" serve --endpoint "x,iiops,127.0.0.1,0,CERT=$certs/server.pem,KEY=$certs/client.key"
grep -q "BEGIN" "$scratch/err" && fail "a line shows a key file's contents: $(cat "$scratch/err")"

# start_proxy ARGS...: a proxy in the background, its first URL in $proxied.
start_proxy() {
  : >"$scratch/proxy.out"
  "$talon" proxy "$@" >"$scratch/proxy.out" 2>"$scratch/proxy.err" &
  proxy_pid=$!
  tries=0
  while [ ! -s "$scratch/proxy.out" ] && [ $tries -lt 100 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  proxied=$(head -n 1 "$scratch/proxy.out" | tr -d '\r')
  [ -n "$proxied" ] || fail "the proxy did not start: $(cat "$scratch/proxy.err")"
}
stop_proxy() {
  kill -INT "$proxy_pid"
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
}

# TLS in front of the plain endpoint, and towards the TLS one.
if [ -n "$server_side" ]; then
  start_proxy --to "$plain" --endpoint "front,iiops,127.0.0.1,0,$server_files"
  case $proxied in iiops://127.0.0.1:*/Echo) ;; *) fail "the proxy's URL is '$proxied'" ;; esac
  expect 0 "hello" "" "$talon" call "$proxied" echo_string string:hello --returns string --ca "$certs/ca.pem"
  stop_proxy
else
  echo "skipped: a proxy's iiops endpoint (no TLS server side here)"
fi
start_proxy --to "$tls" --endpoint back,iiop,127.0.0.1,0 --ca "$certs/ca.pem" --cert "$certs/client.pem" \
  --cert-key "$certs/client.key"
expect 0 "hello" "" "$talon" call "$proxied" echo_string string:hello --returns string
# Large replies read from the TLS side by the proxy's loop, record after
# record, some left over from one read for the next.
expect 0 "*echo of 1000000 octets" "" "$talon" bench "$proxied" --calls 3 --size 1000000
stop_proxy
finish
