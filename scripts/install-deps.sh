#!/bin/sh
# Installs the build, test and lint tools that are missing (Debian packages).
# The clang compiler, clang-format and clang-tidy are only needed by CI
# (.ci/run): without root their absence is reported, not an error.
# `install-deps.sh demo` asks only for what the library and the tool need.
# `install-deps.sh i686` or `install-deps.sh win32` adds what that cross
# target needs (32-bit libraries, or the MinGW compilers and wine).
set -e
target=${1:-}
case "$target" in
"" | demo | i686 | win32) ;;
*)
  echo "install-deps: unknown target '$target' (demo, i686 or win32)" >&2
  exit 2
  ;;
esac
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v make >/dev/null 2>&1 || need="$need make"
# The tool's --json output (header only).
[ -f /usr/include/nlohmann/json.hpp ] || need="$need nlohmann-json3-dev"
# keel's TLS sockets (OpenSSL 3); the TLS tests make certificates with openssl.
[ -f /usr/include/openssl/ssl.h ] || need="$need libssl-dev"
command -v openssl >/dev/null 2>&1 || need="$need openssl"
if [ "$target" != demo ]; then
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
command -v ip >/dev/null 2>&1 || need="$need iproute2"
command -v unshare >/dev/null 2>&1 || need="$need util-linux"
command -v pkg-config >/dev/null 2>&1 || need="$need pkg-config"
# The tool's tests read its JSON back with python3; the man page.
command -v python3 >/dev/null 2>&1 || need="$need python3"
command -v help2man >/dev/null 2>&1 || need="$need help2man"
# The completion's test runs it with the bash-completion package loaded too.
[ -f /usr/share/bash-completion/bash_completion ] || need="$need bash-completion"
# The dissector's test reads captures with tshark; the API reference.
command -v tshark >/dev/null 2>&1 || need="$need tshark"
command -v doxygen >/dev/null 2>&1 || need="$need doxygen"
fi
# Cross targets: each asks for its own packages only when named.
case "$target" in
i686)
  dpkg --print-foreign-architectures | grep -qx i386 || add_i386=1
  [ -f /usr/lib/gcc/x86_64-linux-gnu/"$(gcc -dumpversion)"/32/libstdc++.so ] || need="$need g++-multilib"
  [ -f /usr/lib/i386-linux-gnu/libgtest.a ] || need="$need libgtest-dev:i386"
  [ -f /usr/include/i386-linux-gnu/openssl/opensslconf.h ] || need="$need libssl-dev:i386"
  ;;
win32)
  dpkg --print-foreign-architectures | grep -qx i386 || add_i386=1
  command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need="$need g++-mingw-w64-i686-posix"
  [ -f /usr/src/googletest/CMakeLists.txt ] || need="$need googletest"
  command -v wine >/dev/null 2>&1 || need="$need wine"
  dpkg -s wine32:i386 >/dev/null 2>&1 || need="$need wine32:i386"
  ;;
esac
# Format and lint in the versions .clang-format and .clang-tidy are
# written for.
ci=""
if [ -z "$target" ]; then
command -v clang++ >/dev/null 2>&1 || ci="$ci clang"
command -v clang-format-14 >/dev/null 2>&1 || ci="$ci clang-format-14"
command -v clang-tidy-14 >/dev/null 2>&1 || ci="$ci clang-tidy-14"
fi
[ -z "$need$ci" ] && [ -z "${add_i386:-}" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  if [ -n "$need" ] || [ -n "${add_i386:-}" ]; then
    echo "missing:$need$ci (install them, or run as root to have them installed)" >&2
    exit 1
  fi
  echo "missing for CI only:$ci" >&2
  exit 0
fi
echo "installing:$need$ci"
export DEBIAN_FRONTEND=noninteractive
[ -n "${add_i386:-}" ] && dpkg --add-architecture i386
# tshark asks whether non-root users may capture: they may not.
if command -v debconf-set-selections >/dev/null 2>&1; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
fi
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq $need $ci >/dev/null
