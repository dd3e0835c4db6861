#!/bin/sh
# Runs an example server in the background and an example client against
# it. Usage: examples_test.sh SERVER CLIENT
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
stop_server
[ "$server_status" -eq 0 ] || fail "the server exited $server_status on Ctrl-C"
finish
