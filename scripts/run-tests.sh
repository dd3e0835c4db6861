#!/bin/sh
# Runs the CTest suite of build directory $1. As root it runs inside a
# private network namespace: loopback up, a multicast route on loopback,
# nothing else, so no datagram or connection can leave the machine (the
# multicast tests run only there). Where no namespace can be made, the suite
# runs directly and the multicast tests skip (or fail, when
# TALON_REQUIRE_MULTICAST=1 asks for them).
set -e
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
# Under wine one at a time: with more, a program starting up can miss
# the busy wine server and start a second one, and the programs of the first
# lose their sockets.
if grep -q "^TALON_WINESERVER:" "$build/CMakeCache.txt" 2>/dev/null; then
  jobs=1
fi
run="ctest --test-dir $build --output-on-failure -j $jobs"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c "ip link set lo up && ip route add 224.0.0.0/4 dev lo && TALON_PRIVATE_NET=1 $run"
fi
echo "run-tests: no private network namespace here; multicast tests will not run" >&2
exec $run
