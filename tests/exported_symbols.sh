#!/bin/sh
# Compares the dynamic symbols a shared library defines (functions, data,
# weak and unique symbols alike), or the names a DLL's PE export table
# carries, with a checked-in list.
# Usage: exported_symbols.sh LIBRARY LIST
set -e
lib=$1
list=$2
case $lib in
*.dll)
  actual=$(objdump -p "$lib" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort -u)
  ;;
*)
  actual=$(nm -D --defined-only "$lib" | awk 'NF == 3 {print $3}' | sed 's/@.*//' | sort -u)
  ;;
esac
expected=$(grep -v '^#' "$list" | sed '/^$/d' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from $list (< exported, > expected):"
  printf '%s\n' "$actual" > /tmp/talon_actual.$$
  printf '%s\n' "$expected" > /tmp/talon_expected.$$
  diff /tmp/talon_actual.$$ /tmp/talon_expected.$$ || true
  rm -f /tmp/talon_actual.$$ /tmp/talon_expected.$$
  exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exported symbols, as listed"
