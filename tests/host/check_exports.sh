#!/bin/sh
# Lists the names the built library exports and compares them with the names hosts look up:
# every expected name present, undecorated, and nothing else exported.
# usage: check_exports.sh <library> <file listing one expected name per line> [objdump]
set -eu
library=$1
expected=$2
objdump=${3:-objdump}
case "$library" in
  *.DLL|*.dll)
    actual=$("$objdump" -p "$library" | awk '/^\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^[ \t]*\[/{print $NF} on && /^$/{on=0}')
    ;;
  *)
    actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWw]$/ {print $3}')
    ;;
esac
want=$(grep -v "^[[:space:]]*$" "$expected" | sort)
got=$(printf '%s\n' "$actual" | grep -v "^[[:space:]]*$" | sort)
if [ "$want" != "$got" ]; then
  echo "exports of $library differ from $expected:"
  printf '%s\n' "$want" > /tmp/korval-exports-want.$$
  printf '%s\n' "$got" > /tmp/korval-exports-got.$$
  diff /tmp/korval-exports-want.$$ /tmp/korval-exports-got.$$ || true
  rm -f /tmp/korval-exports-want.$$ /tmp/korval-exports-got.$$
  exit 1
fi
echo "exports of $library: $(echo $got)"
