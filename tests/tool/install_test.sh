#!/bin/sh
# Installs the build into a temporary prefix, then builds the examples out
# of tree against it, once through find_package(talon) (the C programs with
# talon::talon, the C++ ones with talon::cxx and no C++ standard set by the
# consumer) and once, for the C client, through pkg-config, and runs a C++
# server against each C client.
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
for file in include/talon.h include/talon.hpp include/talon_version.h include/keel.h bin/talon lib/pkgconfig/talon.pc \
  bin/talon-idl lib/cmake/talon/talon_idl.cmake share/talon/idl/echo.idl \
  lib/cmake/talon/talonConfig.cmake lib/libtalon.so lib/libkeel.so share/man/man1/talon.1 \
  share/bash-completion/completions/talon share/doc/talon/README.md share/doc/talon/docs/limits.md; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
# Every docs/ topic the installed README links to lies where the link points.
for topic in $(grep -o '](docs/[^)]*\.md)' "$prefix/share/doc/talon/README.md" | sed 's/^](\(.*\))$/\1/' | sort -u); do
  [ -e "$prefix/share/doc/talon/$topic" ] || fail "the installed README links to $topic, which is not installed"
done
for library in talon keel; do
  soname=$(readelf -d "$prefix/lib/lib$library.so" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
  [ "$soname" = "lib$library.so.0" ] || fail "lib$library.so has SONAME '$soname'"
  [ -e "$prefix/lib/lib$library.so.0" ] || fail "lib$library.so.0 is not installed"
done
expect 0 "*usage: talon COMMAND" "" "$prefix/bin/talon" --help
# One version everywhere: the tool, pkg-config, the CMake package, talon.h.
pc_version=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion talon)
expect 0 "talon $pc_version" "" "$prefix/bin/talon" --version
grep -q "PACKAGE_VERSION \"$pc_version\"" "$prefix/lib/cmake/talon/talonConfigVersion.cmake" ||
  fail "the CMake package does not carry version $pc_version"
printf '#include <talon.h>\n#include <stdio.h>\nint main(void) { printf("%%d.%%d.%%d\\n", NB_TALON_VERSION_MAJOR, NB_TALON_VERSION_MINOR, NB_TALON_VERSION_PATCH); return 0; }\n' >"$scratch/version.c"
# shellcheck disable=SC2086
"$cc" $target_flags -std=c11 -I"$prefix/include" "$scratch/version.c" -o "$scratch/version" || fail "talon.h does not compile alone"
expect 0 "$pc_version" "" "$scratch/version"
# Below C++20 the wrapper stops at once with a reason, not with pages of errors.
printf '#include <talon.hpp>\n' >"$scratch/old.cpp"
expect 1 "" "talon.hpp needs C++20" "$cxx" -std=c++17 -fsyntax-only -I"$prefix/include" "$scratch/old.cpp"

# The man page carries every command's help, options included, and says
# where the documentation was installed.
for text in "talon \\- serve, call" ".SS talon call" ".SS talon demo" "\\-\\-json" "string@FILE" "share/doc/talon"; do
  grep -q -F -e "$text" "$prefix/share/man/man1/talon.1" || fail "the man page lacks '$text'"
done
# The installed completion, in a real bash, completes commands, each
# command's options and types.
if command -v bash >/dev/null 2>&1; then
  printf '%s\n' "talon ca" "talon call URL op --j" "talon bench URL --o" "talon call URL op --returns ul" |
    PATH="$prefix/bin:$PATH" python3 "$(dirname "$0")/readline_complete.py" \
      "$prefix/share/bash-completion/completions/talon" 2>"$scratch/completed.err" | cut -f1 >"$scratch/completed"
  printf '%s\n' "talon call " "talon call URL op --json " "talon bench URL --oneway " "talon call URL op --returns ulong " |
    diff - "$scratch/completed" >"$scratch/completed.diff" ||
    fail "the installed completion completed otherwise: $(cat "$scratch/completed.diff" "$scratch/completed.err")"
else
  fail "bash is missing: the completion cannot be checked"
fi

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
cmake --build "$scratch/examples" >"$scratch/build.log" 2>&1 || {
  cat "$scratch/build.log" >&2
  exit 1
}

# The C client through pkg-config alone.
pc_flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs talon) ||
  fail "pkg-config does not know talon"
# shellcheck disable=SC2086
"$cc" -std=c11 $flags "$source/examples/client.c" -o "$scratch/client" $pc_flags -Wl,-rpath,"$prefix/lib" ||
  fail "the C client does not build with pkg-config's flags"

# A consumer of its own: talon_idl_generate() on the installed echo.idl,
# its stub calling the installed `talon serve`.
# shellcheck disable=SC2086
cmake -S "$source/tests/tool/idl_consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$prefix" $toolchain_arg \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DTALON_ECHO_IDL="$prefix/share/talon/idl/echo.idl" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >"$scratch/consumer.log" 2>&1 &&
  cmake --build "$scratch/consumer" >>"$scratch/consumer.log" 2>&1 || {
  cat "$scratch/consumer.log" >&2
  exit 1
}
start_server 1 "$prefix/bin/talon" serve
expect 0 "5 from a consumer" "" "$scratch/consumer/idl_consumer" "$(server_line 1)"
grep -q -x OBJECT_NOT_EXIST "$scratch/out" || fail "the consumer's fail(511) gave '$(cat "$scratch/out")'"
stop_server

start_server 1 "$scratch/examples/talon_example_server_cpp"
url=$(server_line 1)
expect 0 "hello, installed" "" "$scratch/client" "$url" installed
expect 0 "hello, cmake" "" "$scratch/examples/talon_example_client_c" "$url" cmake
expect 0 "hello, wrapper" "" "$scratch/examples/talon_example_client_cpp" "$url" wrapper
stop_server
finish
