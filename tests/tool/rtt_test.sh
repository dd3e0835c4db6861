#!/bin/sh
# The round-trip time `talon ping` and `talon call` report is the call's
# alone; connecting is reported apart (connect_ms). Against a peer whose
# connections take a second to open (slow_connect_server.py, which
# answers at once), the round trip stays far below the connect.
# Usage: rtt_test.sh PATH_TO_TALON
set -u
case $1 in
*.exe)
  echo "skipped: the slow peer reads Linux's /proc/net/tcp"
  exit 77
  ;;
esac
here=$(dirname "$0")
. "$here/lib.sh"
program talon "$1"

start_server 1 python3 "$here/slow_connect_server.py"
url=$(server_line 1)
# Each command opens its own connection, and each waits out the dropped SYN.
while read -r command; do
  # shellcheck disable=SC2086
  expect 0 "" "" "$talon" $command --json --timeout 5000
  json_is 'j["ok"] is True and j["connect_ms"] >= 500 and 0 <= j["rtt_ms"] < j["connect_ms"] / 2'
done <<TABLE
ping $url
call $url ping
TABLE
expect 0 "*answered _is_a with TRUE in" "" "$talon" ping "$url" --timeout 5000
grep -q "(connecting took 1[0-9][0-9][0-9]\.[0-9]* ms)" "$scratch/out" ||
  fail "ping should say connecting took about a second: $(cat "$scratch/out")"
stop_server
finish
