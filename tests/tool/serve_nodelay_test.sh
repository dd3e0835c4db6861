#!/bin/sh
# `talon serve` sets NODELAY on the connections of its default endpoint, as
# users of RPC systems expect: a reply in more than one segment no longer
# waits for the peer's acknowledgement of the first. An endpoint given with
# --endpoint carries the words it is given, no more. The option is read off
# the server's own socket (accepted_nodelay.py), which needs Linux's
# pidfd_getfd and the right to trace the server: 77 where that is missing.
# Usage: serve_nodelay_test.sh PATH_TO_TALON
set -u
case $1 in
*.exe)
  echo "skipped: the server's sockets are looked at through Linux's pidfd_getfd"
  exit 77
  ;;
esac
here=$(dirname "$0")
. "$here/lib.sh"
program talon "$1"

# NODELAY wanted | the serve options
while IFS='|' read -r want options; do
  # shellcheck disable=SC2086
  start_server 1 "$talon" serve $options
  port=$(server_line 1)
  port=${port#iiop://127.0.0.1:}
  port=${port%%/*}
  status=0
  got=$(python3 "$here/accepted_nodelay.py" "$server_pid" "$port" </dev/null 2>"$scratch/look.err") || status=$?
  if [ "$status" -eq 77 ]; then
    echo "skipped: $(cat "$scratch/look.err")"
    exit 77
  fi
  [ "$status" -eq 0 ] || fail "serve $options: could not look at its connection: $(cat "$scratch/look.err")"
  [ "$got" = "$want" ] || fail "serve $options: NODELAY is $got on an accepted connection, want $want"
  stop_server
done <<TABLE
1|
1|--key Other
0|--endpoint a,iiop,127.0.0.1,0
1|--endpoint a,iiop,127.0.0.1,0,NODELAY
TABLE
finish
