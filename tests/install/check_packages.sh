#!/usr/bin/env bash
# The packages as a user installs them, from build/packages/ (scripts/package makes them):
#   Debian: the three .deb files installed with dpkg, then checked as installed (korval --version,
#   man -w korval, pkg-config --cflags --libs korval, the C consumer built with find_package(korval)
#   and run, a korval md5 against md5sum), then purged; the machine is left as it was: every file
#   the packages brought is gone, the packages are unknown to dpkg again and the loader's cache no
#   longer names the library. As root only, and never over korval packages installed already.
#   Windows: each zip unpacked into a scratch folder; its korval.exe runs under Wine from there
#   (--version, md5 against md5sum), and the consumer is linked against the zip's KORVAL.lib and
#   run beside its KORVAL.DLL.
# usage: check_packages.sh PACKAGES-FOLDER SOURCE-FOLDER VERSION
set -euo pipefail
packages=$(cd "$1" && pwd) source=$(cd "$2" && pwd) version=$3
names=(korval libkorval-dev libkorval1)
scratch=$(mktemp -d /tmp/korval-packages.XXXXXX)

fail() { echo "FAILED: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }

[ "$(id -u)" = 0 ] || { echo "check_packages: the Debian part installs packages: run as root" >&2; exit 77; }
for name in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -qv 'not-installed'; then
    echo "check_packages: $name is already known to dpkg; it is left alone and nothing is checked" >&2
    exit 77
  fi
done
debs=()
for name in "${names[@]}"; do
  deb=$packages/${name}_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || fail "no $deb (scripts/package makes it)"
  debs+=("$deb")
done

cleanup() {
  for name in "${names[@]}"; do
    if dpkg-query -W "$name" >/dev/null 2>&1; then
      dpkg --purge "$name" >>"$scratch/dpkg.log" 2>&1 || true
    fi
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- Debian --------------------------------------------------------------------------------------
echo "--- installing ${names[*]}"
dpkg -i "${debs[@]}" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i"; }
for name in "${names[@]}"; do
  installed "$name" || fail "$name is not installed after dpkg -i"
  dpkg -L "$name" >> "$scratch/files"
done

[ "$(command -v korval)" = /usr/bin/korval ] || fail "korval is not /usr/bin/korval on the PATH"
[ "$(korval --version)" = "korval $version" ] || fail "korval --version gives '$(korval --version)'"
korval --help > "$scratch/help"
grep -q 'man korval' "$scratch/help" || fail "korval --help does not say where the manual is"
manual=$(man -w korval) || fail "man -w korval finds nothing"
[ "$manual" = /usr/share/man/man1/korval.1.gz ] || fail "man -w korval gives $manual"
zcat "$manual" | groff -man -ww -z 2>"$scratch/groff" || fail "groff refuses the manual"
[ ! -s "$scratch/groff" ] || fail "groff warns on the manual: $(cat "$scratch/groff")"
flags=$(pkg-config --cflags --libs korval) || fail "pkg-config --cflags --libs korval"
flags=$(echo $flags)
[ "$flags" = "-lkorval" ] || fail "pkg-config gives '$flags' (expected -lkorval: the system folders)"
[ "$(pkg-config --modversion korval)" = "$version" ] || fail "pkg-config --modversion korval"

# A host project, as its developer would build it against the installed package.
mkdir -p "$scratch/consumer"
cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" >"$scratch/consumer.log" 2>&1 ||
  { cat "$scratch/consumer.log" >&2; fail "configuring the consumer with find_package(korval)"; }
cmake --build "$scratch/consumer" >>"$scratch/consumer.log" 2>&1 ||
  { cat "$scratch/consumer.log" >&2; fail "building the consumer with find_package(korval)"; }
"$scratch/consumer/consumer" || fail "the consumer built with find_package(korval)"
# shellcheck disable=SC2086
cc -Wall -Werror -o "$scratch/consumer-pc" "$source/tests/install/consumer/consumer.c" $flags ||
  fail "building the consumer with pkg-config"
"$scratch/consumer-pc" || fail "the consumer built with pkg-config"
printf 'abc' > "$scratch/abc.txt"
[ "$(cd "$scratch" && korval md5 abc.txt)" = "$(cd "$scratch" && md5sum abc.txt)" ] ||
  fail "the installed korval md5 differs from md5sum"
ldconfig -p > "$scratch/cache"
grep -q 'libkorval\.so\.1 ' "$scratch/cache" || fail "the loader's cache does not name libkorval.so.1"

echo "--- purging them"
for name in "${names[@]}"; do
  dpkg --purge "$name" >>"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge $name"; }
done
for name in "${names[@]}"; do
  ! dpkg-query -W "$name" >/dev/null 2>&1 || fail "dpkg still knows $name after the purge"
done
while read -r path; do
  # Folders the system owns stay; everything the packages brought of their own is gone.
  if [ -e "$path" ] && ! [ -d "$path" ]; then fail "$path is left after the purge"; fi
  case "$path" in
    */korval|*/libkorval1|*/libkorval-dev|*/cmake/korval) [ ! -d "$path" ] || fail "$path/ is left" ;;
  esac
done < "$scratch/files"
ldconfig -p > "$scratch/cache"
! grep -q libkorval "$scratch/cache" || fail "the loader's cache still names libkorval"
hash -r
! command -v korval >/dev/null || fail "korval is still on the PATH"
echo "Debian packages: installed, checked and purged"

# --- Windows -------------------------------------------------------------------------------------
export WINEPREFIX=$scratch/wineprefix WINEDEBUG=-all
for preset in win32 win64; do
  folder=korval-$version-$preset
  zip=$packages/$folder.zip
  [ -f "$zip" ] || fail "no $zip (scripts/package makes it)"
  echo "--- $folder.zip"
  mkdir -p "$scratch/$preset"
  unzip -q "$zip" -d "$scratch/$preset"
  here=$scratch/$preset/$folder
  listing=$(cd "$here" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
  [ "$listing" = "KORVAL.DLL KORVAL.lib LICENSE README.md korval.def korval.exe korval.h " ] ||
    fail "$folder.zip holds: $listing"
  got=$(cd "$here" && wine korval.exe --version | tr -d '\r')
  [ "$got" = "korval $version" ] || fail "korval.exe --version from $folder/ gives '$got'"
  got=$(cd "$here" && wine korval.exe md5 LICENSE | tr -d '\r')
  [ "$got" = "$(cd "$here" && md5sum LICENSE)" ] || fail "korval.exe md5 from $folder/ gives '$got'"
  cc=$([ $preset = win32 ] && echo i686 || echo x86_64)-w64-mingw32-gcc-posix
  "$cc" -Wall -Werror -I"$here" -o "$here/consumer.exe" "$source/tests/install/consumer/consumer.c" \
    -L"$here" -lKORVAL -static-libgcc || fail "linking the consumer against $folder/KORVAL.lib"
  (cd "$here" && wine consumer.exe) || fail "the consumer linked against $folder/KORVAL.lib"
done
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
echo "Windows zips: unpacked, korval.exe and a consumer run under Wine from there"
echo "packages of korval $version: checked"
