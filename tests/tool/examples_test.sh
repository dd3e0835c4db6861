#!/bin/sh
# Runs an example server in the background and an example client against
# it. Usage: examples_test.sh SERVER CLIENT
set -u
server=$1
client=$2
. "$(dirname "$0")/lib.sh"

start_server 1 "$server"
url=$(sed -n 1p "$scratch/server.out")
case $url in iiop://127.0.0.1:*/Greeter) ;; *) fail "the server printed '$url'" ;; esac
expect 0 "hello, talon" "" "$client" "$url" talon
expect 0 "hello, world" "" "$client" "$url"
expect 1 "" "OBJECT_NOT_EXIST" "$client" "${url%/Greeter}/Nobody"
expect 2 "" "usage" "$client"
stop_server
[ "$server_status" -eq 0 ] || fail "the server exited $server_status on SIGTERM"
finish
