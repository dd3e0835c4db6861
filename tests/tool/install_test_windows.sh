#!/bin/sh
# The Windows build's install: into a temporary prefix, then the examples
# built out of tree against it with the same toolchain, once through
# find_package(talon) and once, for the C client, through pkg-config and the
# import libraries, and the built programs run under the emulator, finding
# talon.dll and keel.dll through the path as a Windows program would.
# Usage: install_test_windows.sh BUILD_DIR SOURCE_DIR C_COMPILER TOOLCHAIN_FILE
set -u
build=$1
source=$2
cc=$3
toolchain=$4
. "$(dirname "$0")/lib.sh"

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log" >&2
  exit 1
}

# The DLLs and the tool in bin, the import libraries in lib, no lib prefix;
# the documentation as on Linux.
for file in include/talon.h include/talon.hpp include/talon_version.h include/keel.h bin/talon.exe bin/talon.dll \
  bin/keel.dll lib/talon.lib lib/keel.lib lib/talon.def lib/keel.def lib/pkgconfig/talon.pc \
  lib/cmake/talon/talonConfig.cmake share/doc/talon/README.md share/doc/talon/docs/limits.md; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
# The export list for other linkers names what the DLL exports, no more.
sed -n 's/^ *\([a-z_][a-z_0-9]*\).*/\1/p' "$prefix/lib/talon.def" | sort >"$scratch/def.names"
grep -v '^#' "$source/tests/exported_symbols.txt" | sed '/^$/d' | sort >"$scratch/api.names"
cmp -s "$scratch/def.names" "$scratch/api.names" || fail "talon.def differs from the API: $(diff "$scratch/def.names" "$scratch/api.names" | head -5)"
export WINEPATH="$prefix/bin"
program talon "$prefix/bin/talon.exe"
expect 0 "*usage: talon COMMAND" "" "$talon" --help
pc_version=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion talon)
expect 0 "talon $pc_version" "" "$talon" --version
grep -q "PACKAGE_VERSION \"$pc_version\"" "$prefix/lib/cmake/talon/talonConfigVersion.cmake" ||
  fail "the CMake package does not carry version $pc_version"

# The cross toolchain looks for packages under its own root only: the
# installed package is named directly.
cmake -S "$source/examples" -B "$scratch/examples" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -Dtalon_DIR="$prefix/lib/cmake/talon" >"$scratch/configure.log" 2>&1 || {
  cat "$scratch/configure.log" >&2
  exit 1
}
cmake --build "$scratch/examples" >"$scratch/build.log" 2>&1 || {
  cat "$scratch/build.log" >&2
  exit 1
}
for example in server_cpp client_c client_cpp; do
  objdump -p "$scratch/examples/talon_example_$example.exe" | grep -q "DLL Name: talon.dll" ||
    fail "talon_example_$example.exe does not import talon.dll"
done

# The C client through pkg-config alone: -ltalon finds talon.lib.
pc_flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs talon) ||
  fail "pkg-config does not know talon"
# shellcheck disable=SC2086
"$cc" -std=c11 "$source/examples/client.c" -o "$scratch/client.exe" $pc_flags -static ||
  fail "the C client does not build with pkg-config's flags"

program server "$scratch/examples/talon_example_server_cpp.exe"
program client "$scratch/client.exe"
program client_c "$scratch/examples/talon_example_client_c.exe"
program client_cpp "$scratch/examples/talon_example_client_cpp.exe"
start_server 1 "$server"
url=$(server_line 1)
expect 0 "hello, installed" "" "$client" "$url" installed
expect 0 "hello, cmake" "" "$client_c" "$url" cmake
expect 0 "hello, wrapper" "" "$client_cpp" "$url" wrapper
stop_server
[ "$server_status" -eq 0 ] || fail "the server exited $server_status on Ctrl-C"
finish
