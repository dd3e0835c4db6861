#!/bin/sh
# Installs the build, test and lint tools that are missing (Debian packages).
# The clang compiler, clang-format and clang-tidy are only needed by CI
# (.ci/run): without root their absence is reported, not an error.
# `install-deps.sh demo` asks only for what the library and the tool need.
set -e
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v make >/dev/null 2>&1 || need="$need make"
# The tool's --json output (header only).
[ -f /usr/include/nlohmann/json.hpp ] || need="$need nlohmann-json3-dev"
if [ "${1:-}" != demo ]; then
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
command -v ip >/dev/null 2>&1 || need="$need iproute2"
command -v unshare >/dev/null 2>&1 || need="$need util-linux"
command -v pkg-config >/dev/null 2>&1 || need="$need pkg-config"
# The tool's tests read its JSON back with python3; the man page.
command -v python3 >/dev/null 2>&1 || need="$need python3"
command -v help2man >/dev/null 2>&1 || need="$need help2man"
# The dissector's test reads captures with tshark; the API reference.
command -v tshark >/dev/null 2>&1 || need="$need tshark"
command -v doxygen >/dev/null 2>&1 || need="$need doxygen"
fi
# Format and lint in the versions .clang-format and .clang-tidy are
# written for.
ci=""
if [ "${1:-}" != demo ]; then
command -v clang++ >/dev/null 2>&1 || ci="$ci clang"
command -v clang-format-14 >/dev/null 2>&1 || ci="$ci clang-format-14"
command -v clang-tidy-14 >/dev/null 2>&1 || ci="$ci clang-tidy-14"
fi
[ -z "$need$ci" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  if [ -n "$need" ]; then
    echo "missing:$need$ci (install them, or run as root to have them installed)" >&2
    exit 1
  fi
  echo "missing for CI only:$ci" >&2
  exit 0
fi
echo "installing:$need$ci"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture: they may not.
if command -v debconf-set-selections >/dev/null 2>&1; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
fi
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq $need $ci >/dev/null
