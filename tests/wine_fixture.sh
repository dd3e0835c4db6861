#!/bin/sh
# Sets up or takes down the wine prefix the Windows build's tests share.
# wine creates sockets in its server process, so they live in that server's
# network namespace: a server left from an earlier run (another namespace)
# is stopped, and one that lasts the whole suite is started here, inside the
# suite's namespace. Takedown ends wine's services, then the server.
# Usage: wine_fixture.sh setup|cleanup WINE WINESERVER (WINEPREFIX set)
set -e
action=$1
wine=$2
wineserver=$3
if [ "$action" = cleanup ]; then
  "$wine" wineboot --shutdown </dev/null >/dev/null 2>&1 || true
  "$wineserver" -k 2>/dev/null || true
  exit 0
fi
"$wineserver" -k 2>/dev/null || true
# Creates or updates the prefix, and waits until every process of it ended.
"$wine" wineboot --init </dev/null >/dev/null 2>&1
"$wineserver" -w
# Persistent until the takedown, and wine's services with it. Their output
# goes nowhere: CTest would wait for them to let go of its pipes.
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1
