#!/bin/sh
# `talon serve --threads N`: N threads listen on one shared iiop port, each
# URL is printed once, count counts the requests every thread received, and
# SIGINT or SIGTERM stops them all with status 0.
# Usage: serve_threads_test.sh PATH_TO_TALON
set -u
talon=$1
case $talon in
*.exe)
  # Several listeners on one port need SO_REUSEPORT, which Winsock lacks.
  echo "skipped: serve --threads shares its ports through SO_REUSEPORT, which Windows does not offer"
  exit 77
  ;;
esac
. "$(dirname "$0")/lib.sh"

expect 2 "" "--threads" "$talon" serve --threads 0
expect 2 "" "--threads" "$talon" serve --threads 257

# Listening sockets on local port $1 (hex in /proc/net/tcp; state 0A).
listeners_on() {
  hex=$(printf '%04X' "$1")
  awk -v port=":$hex" '$2 ~ port"$" && $4 == "0A"' /proc/net/tcp | wc -l
}

for signal in INT TERM; do
  start_server 2 "$talon" serve --threads 4 --endpoint iiop,iiop,127.0.0.1,0,NODELAY --endpoint u,uiop,127.0.0.1,0
  iiop=$(sed -n 1p "$scratch/server.out")
  uiop=$(sed -n 2p "$scratch/server.out")
  case $iiop in iiop://127.0.0.1:*/Echo) ;; *) fail "first URL '$iiop'" ;; esac
  case $uiop in uiop://127.0.0.1:*/Echo) ;; *) fail "second URL '$uiop'" ;; esac
  port=${iiop#iiop://127.0.0.1:}
  port=${port%/Echo}
  [ "$(listeners_on "$port")" -eq 4 ] || fail "$(listeners_on "$port") listeners on port $port, want 4"

  # Eight clients at once, each on its own connection: 1 + 40 echoes each.
  pids=
  for i in 1 2 3 4 5 6 7 8; do
    "$talon" bench "$iiop" --calls 40 --size 16 >"$scratch/bench$i" 2>&1 &
    pids="$pids $!"
  done
  for pid in $pids; do
    wait "$pid" || fail "a concurrent bench failed: $(cat "$scratch"/bench*)"
  done
  expect 0 "" "" "$talon" call "$uiop" ping
  expect 0 "330" "" "$talon" call "$iiop" count --returns ulong

  # Nothing more than the two URLs was printed.
  [ "$(wc -l <"$scratch/server.out")" -eq 2 ] || fail "server printed: $(cat "$scratch/server.out")"
  kill -"$signal" "$server_pid"
  server_status=0
  wait "$server_pid" || server_status=$?
  server_pid=
  [ "$server_status" -eq 0 ] || fail "SIG$signal: exit status $server_status, want 0"
  [ "$(listeners_on "$port")" -eq 0 ] || fail "listeners left on port $port"
done

# A fixed port another process holds is refused, as with one thread, whether
# that process shares it (REUSEPORT) or not, another serve --threads among
# them. (Bounded: a serve that started would serve on.)
while IFS='|' read -r holder; do
  # shellcheck disable=SC2086
  start_server 1 "$talon" serve $holder
  port=$(sed -n 1p "$scratch/server.out")
  port=${port#iiop://127.0.0.1:}
  port=${port%/Echo}
  expect 1 "" "port $port of endpoint 'a' (its threads share it among themselves only): EADDRINUSE" \
    timeout 10 "$talon" serve --threads 2 --endpoint "a,iiop,127.0.0.1,$port"
  stop_server
done <<EOF
--endpoint h,iiop,127.0.0.1,0
--endpoint h,iiop,127.0.0.1,0,REUSEPORT
--threads 2 --endpoint h,iiop,127.0.0.1,0
EOF
# Free again, the port is the threads' own.
start_server 1 "$talon" serve --threads 3 --endpoint "a,iiop,127.0.0.1,$port"
[ "$(listeners_on "$port")" -eq 3 ] || fail "$(listeners_on "$port") listeners on the free port $port, want 3"
stop_server

# Without an iiop endpoint there is nothing for the threads to share.
expect 2 "" "--threads 2: the threads share iiop endpoints, and none is given" \
  timeout 10 "$talon" serve --threads 2 --endpoint u,uiop,127.0.0.1,0
finish
