#!/bin/sh
# Makes the golden headers and JSON of tests/idl/cases/ again with the
# talon-idl of a build, after a change to what the compiler writes:
#   sh tests/idl/update-golden.sh build
# Review the diff: it is what every user's generated code will look like.
set -eu
build=$(cd "${1:?usage: update-golden.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
idl=$build/tools/talon-idl
[ -x "$idl" ] || idl=$build/bin/talon-idl.exe
for case in "$here"/cases/*.idl "$here/../../idl/echo.idl"; do
  name=$(basename "$case")
  (cd "$(dirname "$case")" && "$idl" -o "$here/golden/$name.hpp" "$name")
done
(cd "$here/cases" && "$idl" --json -o "$here/golden/scopes.idl.json" scopes.idl)
