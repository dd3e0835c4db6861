#!/bin/sh
# Installs the build into a temporary prefix, then builds the examples out
# of tree against it, once through find_package(talon) and once, for the C
# client, through pkg-config, and runs the built pair.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER SANITIZE [C_FLAGS [TOOLCHAIN_FILE]]
# C_FLAGS are the build's own (-m32 on i686), which the examples need too.
set -u
build=$1
source=$2
cc=$3
cxx=$4
sanitize=$5
target_flags=${6:-}
toolchain=${7:-}
. "$(dirname "$0")/lib.sh"

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log" >&2
  exit 1
}

# The libraries carry their SONAME versions; every header and the tool are
# there, and the tool finds its libraries from where it was installed.
for file in include/talon.h include/talon.hpp include/keel.h bin/talon lib/pkgconfig/talon.pc \
  lib/cmake/talon/talonConfig.cmake lib/libtalon.so lib/libkeel.so; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
for library in talon keel; do
  soname=$(readelf -d "$prefix/lib/lib$library.so" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
  [ "$soname" = "lib$library.so.0" ] || fail "lib$library.so has SONAME '$soname'"
  [ -e "$prefix/lib/lib$library.so.0" ] || fail "lib$library.so.0 is not installed"
done
expect 0 "*usage: talon COMMAND" "" "$prefix/bin/talon" --help

# Code built with the sanitizers needs their runtime at link time too.
flags=$target_flags
if [ "$sanitize" = ON ]; then
  flags="$flags -fsanitize=address,undefined"
fi
toolchain_arg=
[ -n "$toolchain" ] && toolchain_arg="-DCMAKE_TOOLCHAIN_FILE=$toolchain"

# shellcheck disable=SC2086
cmake -S "$source/examples" -B "$scratch/examples" -DCMAKE_PREFIX_PATH="$prefix" $toolchain_arg \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >"$scratch/configure.log" 2>&1 || {
  cat "$scratch/configure.log" >&2
  exit 1
}
grep -q "talon_DIR:PATH=$prefix/lib/cmake/talon" "$scratch/examples/CMakeCache.txt" ||
  fail "find_package(talon) did not use the installed package"
cmake --build "$scratch/examples" --target talon_example_server_cpp >"$scratch/build.log" 2>&1 || {
  cat "$scratch/build.log" >&2
  exit 1
}

# The C client through pkg-config alone.
pc_flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs talon) ||
  fail "pkg-config does not know talon"
# shellcheck disable=SC2086
"$cc" -std=c11 $flags "$source/examples/client.c" -o "$scratch/client" $pc_flags -Wl,-rpath,"$prefix/lib" ||
  fail "the C client does not build with pkg-config's flags"

start_server 1 "$scratch/examples/talon_example_server_cpp"
url=$(sed -n 1p "$scratch/server.out")
expect 0 "hello, installed" "" "$scratch/client" "$url" installed
stop_server
finish
