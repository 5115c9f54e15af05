#!/bin/sh
# One file format everywhere: a manifest built by the Linux build verifies under the Windows
# build (run by Wine), and one built by the Windows build verifies under the Linux build; a
# changed file fails on the other side too, named in that side's form.
# Four files in FILES and one in EXCLUDEDFILES: a build gives 5, a verification 4 + 1.
# usage: interop.sh <Linux manifest_host> <Windows manifest_host.exe>
set -eu
native=$1
windows=$2
if [ ! -x "$native" ]; then
  echo "interop: no Linux build at $native (build the native preset too)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/korval-interop.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
winfolder="Z:$(printf '%s' "$tree" | tr / '\\')\\"

wine_run=$(cd "$(dirname "$0")/../support" && pwd)/wine-run
on_windows() { "$wine_run" "$windows" "$@" | tr -d '\r'; }
expect() { # what, got, wanted
  if [ "$2" != "$3" ]; then
    printf 'interop: %s: got [%s], wanted [%s]\n' "$1" "$2" "$3"
    exit 1
  fi
  echo "interop: $1: ok"
}
fresh_tree() {
  rm -rf "$tree"
  mkdir -p "$tree/docs" "$tree/help/images" "$tree/unlisted"
  printf 'readme' >"$tree/readme.txt"
  head -c 70000 /dev/urandom >"$tree/data.bin"
  printf 'user' >"$tree/user.cfg"
  printf 'guide' >"$tree/docs/guide.txt"
  printf 'png' >"$tree/help/images/logo.png"
  printf 'no' >"$tree/unlisted/no.txt"
  printf '[PRODUCT]\r\nFolders=docs,help\\images\r\nExclude=user.cfg\r\n' >"$tree/MANIFEST.TXT"
}

fresh_tree
expect "Linux build" "$("$native" build "$tree/")" "5"
grep -q '^File3=docs\\guide.txt,' "$tree/MANIFEST.TXT" || { echo "interop: no docs\\guide.txt entry"; exit 1; }
expect "verified by Windows" "$(on_windows verify "$winfolder")" "5"
printf 'Guide' >"$tree/docs/guide.txt"
expect "a changed file, by Windows" "$(on_windows verify "$winfolder")" "0
${winfolder}docs\\guide.txt,"

fresh_tree
expect "Windows build" "$(on_windows build "$winfolder")" "5"
grep -q '^File3=docs\\guide.txt,' "$tree/MANIFEST.TXT" || { echo "interop: no docs\\guide.txt entry"; exit 1; }
expect "verified by Linux" "$("$native" verify "$tree/")" "5"
printf 'Guide' >"$tree/docs/guide.txt"
expect "a changed file, by Linux" "$("$native" verify "$tree/")" "0
$tree/docs/guide.txt,"
