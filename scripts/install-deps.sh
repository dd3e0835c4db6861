#!/bin/sh
# Installs the build and test tools that are missing (Debian packages).
# `install-deps.sh i686` or `install-deps.sh win32` adds what that
# cross target needs (32-bit libraries, or the MinGW compilers and wine).
set -e
target=${1:-}
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v make >/dev/null 2>&1 || need="$need make"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/gmock/gmock.h ] || need="$need libgmock-dev"
[ -f /usr/include/benchmark/benchmark.h ] || need="$need libbenchmark-dev"
command -v ip >/dev/null 2>&1 || need="$need iproute2"
command -v unshare >/dev/null 2>&1 || need="$need util-linux"
command -v pkg-config >/dev/null 2>&1 || need="$need pkg-config"
# Cross targets: each asks for its own packages only when named.
case "$target" in
i686)
  dpkg --print-foreign-architectures | grep -qx i386 || add_i386=1
  [ -f /usr/lib/gcc/x86_64-linux-gnu/"$(gcc -dumpversion)"/32/libstdc++.so ] || need="$need g++-multilib"
  [ -f /usr/lib/i386-linux-gnu/libgtest.a ] || need="$need libgtest-dev:i386"
  ;;
win32)
  dpkg --print-foreign-architectures | grep -qx i386 || add_i386=1
  command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need="$need g++-mingw-w64-i686-posix"
  [ -f /usr/src/googletest/CMakeLists.txt ] || need="$need googletest"
  command -v wine >/dev/null 2>&1 || need="$need wine"
  dpkg -s wine32:i386 >/dev/null 2>&1 || need="$need wine32:i386"
  ;;
"") ;;
*) echo "install-deps: unknown target '$target' (i686 or win32)" >&2; exit 2 ;;
esac
[ -z "$need" ] && [ -z "${add_i386:-}" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing:$need (install them, or run as root to have them installed)" >&2
  exit 1
fi
echo "installing:$need"
export DEBIAN_FRONTEND=noninteractive
[ -n "${add_i386:-}" ] && dpkg --add-architecture i386
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq $need >/dev/null
