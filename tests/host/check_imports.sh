#!/bin/sh
# The shipped DLL imports system DLLs only and carries no threading runtime of the compiler: its
# worker threads are the system's own (CreateThread), so neither libwinpthread nor its code is in
# it.
# usage: check_imports.sh <KORVAL.DLL> [objdump]
set -eu
library=$1
objdump=${2:-objdump}
imports=$("$objdump" -p "$library" | awk '/DLL Name:/ {print $3}' | sort)
status=0
for name in $imports; do
  case $(echo "$name" | tr 'a-z' 'A-Z') in
    # crypt32 checks certificates; Schannel's secur32 is loaded when TLS is first used.
    KERNEL32.DLL|USER32.DLL|WS2_32.DLL|MSVCRT.DLL|CRYPT32.DLL) ;;
    *) echo "FAILED: $library imports $name"; status=1 ;;
  esac
done
echo "$imports" | grep -qix 'KERNEL32.dll' || { echo "FAILED: no KERNEL32.dll import"; status=1; }
"$objdump" -p "$library" | grep -q 'CreateThread$' ||
  { echo "FAILED: $library does not import CreateThread"; status=1; }
# The runtime's symbols are pthread_* and winpthread's own; a name that merely holds the letters
# (StopThread) is none of them.
if "$objdump" -t "$library" | grep -qiE 'pthread_|winpthread'; then
  echo "FAILED: $library holds threading runtime code:"
  "$objdump" -t "$library" | grep -iE 'pthread_|winpthread' | head -5
  status=1
fi
[ "$status" = 0 ] && echo "imports of $library: $(echo $imports)"
exit "$status"
