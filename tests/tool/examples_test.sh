#!/bin/sh
# Runs an example server in the background and an example client against
# it; given a RELAY, also the client through the relay in front of the
# server. Usage: examples_test.sh SERVER CLIENT [RELAY]
set -u
. "$(dirname "$0")/lib.sh"
program server "$1"
program client "$2"

start_server 1 "$server"
url=$(server_line 1)
case $url in iiop://127.0.0.1:*/Greeter) ;; *) fail "the server printed '$url'" ;; esac
expect 0 "hello, talon" "" "$client" "$url" talon
expect 0 "hello, world" "" "$client" "$url"
expect 1 "" "OBJECT_NOT_EXIST" "$client" "${url%/Greeter}/Nobody"
expect 2 "" "usage" "$client"
if [ $# -ge 3 ]; then
  program relay "$3"
  server=$server_pid
  start_server 1 "$relay" "$url"
  relayed=$(server_line 1)
  relay_pid=$server_pid
  case $relayed in iiop://127.0.0.1:*/Greeter) ;; *) fail "the relay printed '$relayed'" ;; esac
  expect 0 "hello, talon (by way of the relay)" "" "$client" "$relayed" talon
  expect 0 "hello, world (by way of the relay)" "" "$client" "$relayed"
  expect 2 "" "usage" "$relay"
  # The server gone, the relay answers with the failure and keeps serving.
  server_pid=$server
  stop_server
  server_pid=$relay_pid
  expect 1 "" "" "$client" "$relayed" talon
  kill -0 "$relay_pid" 2>/dev/null || fail "the relay stopped with the server"
fi
stop_server
[ "$server_status" -eq 0 ] || fail "the server exited $server_status on Ctrl-C"
finish
