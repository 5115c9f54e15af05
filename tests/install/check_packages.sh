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

# dpkg with its output added to the log. Another dpkg or apt at work (a helper's install, or the
# daily apt run of a freshly booted machine) holds the frontend lock for a while: dpkg does not
# wait for it, so a call that failed only for the lock is made again, for up to two minutes.
run_dpkg() {
  local last=$scratch/dpkg.last tries=0
  while :; do
    if dpkg "$@" >"$last" 2>&1; then
      cat "$last" >>"$scratch/dpkg.log"
      return 0
    fi
    cat "$last" >>"$scratch/dpkg.log"
    if ! grep -q 'lock' "$last" || [ $tries -ge 60 ]; then
      return 1
    fi
    tries=$((tries + 1))
    sleep 2
  done
}

cleanup() {
  for name in "${names[@]}"; do
    if dpkg-query -W "$name" >/dev/null 2>&1; then
      run_dpkg --purge "$name" || true
    fi
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- Debian --------------------------------------------------------------------------------------
echo "--- installing ${names[*]}"
run_dpkg -i "${debs[@]}" || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i"; }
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

# libkorval-dev on a machine that holds only what it depends on: every package its Depends bring
# in (recursively, as dpkg resolves them here) is seen, and nothing else is. pkg-config sees only
# their .pc files; the CMake consumer's OpenSSL files must belong to them. A dependency missing
# from the package (libssl-dev) fails here even though this machine has it installed.
depends_closure() { # $1: a Depends field; prints one installed package name a line
  local queue=() seen=" " name field
  IFS=',' read -ra queue <<< "$1"
  while [ ${#queue[@]} -gt 0 ]; do
    field=${queue[0]}
    queue=("${queue[@]:1}")
    name=
    # "a (>= 1) | b": the first alternative that is installed.
    IFS='|' read -ra alternatives <<< "$field"
    for alternative in "${alternatives[@]}"; do
      candidate=$(echo "$alternative" | sed 's/(.*)//; s/:any//; s/[[:space:]]//g')
      [ -n "$candidate" ] || continue
      # The machine's own architecture first: i386 packages sit beside the amd64 ones here.
      for qualified in "$candidate:$(dpkg --print-architecture)" "$candidate"; do
        if installed "$qualified"; then
          name=$(dpkg-query -W -f='${binary:Package}\n' "$qualified" | head -n 1)
          break 2
        fi
      done
    done
    [ -n "$name" ] || continue
    case "$seen" in *" $name "*) continue ;; esac
    seen="$seen$name "
    echo "$name"
    local more
    more=$(dpkg-query -W -f='${Depends},${Pre-Depends}' "$name" 2>/dev/null || true)
    IFS=',' read -ra next <<< "$more"
    queue+=("${next[@]}")
  done
}
dev_deb=$packages/libkorval-dev_${version}_$(dpkg --print-architecture).deb
depends_closure "$(dpkg-deb -f "$dev_deb" Depends)" | sort > "$scratch/dev-closure"
echo "libkorval-dev" >> "$scratch/dev-closure"
sed 's/:.*//' "$scratch/dev-closure" > "$scratch/dev-closure-names"
mkdir -p "$scratch/pc-seen"
while read -r name; do
  dpkg -L "$name" | { grep '\.pc$' || true; } | while read -r pc; do
    [ -f "$pc" ] && ln -sf "$pc" "$scratch/pc-seen/"
  done
done < "$scratch/dev-closure"
PKG_CONFIG_LIBDIR=$scratch/pc-seen pkg-config --cflags --libs korval >/dev/null 2>"$scratch/pc.err" ||
  fail "pkg-config --cflags --libs korval with only the packages libkorval-dev depends on: $(cat "$scratch/pc.err")"
PKG_CONFIG_LIBDIR=$scratch/pc-seen pkg-config --static --libs korval >/dev/null 2>"$scratch/pc.err" ||
  fail "pkg-config --static --libs korval with only the packages libkorval-dev depends on: $(cat "$scratch/pc.err")"
owner_in_closure() { # $1 file, $2 what it is for
  local owner
  owner=$(dpkg -S "$1" 2>/dev/null | sed 's/:.*//; s/, /\n/g' | head -n 1)
  grep -qxF "${owner%%:*}" "$scratch/dev-closure-names" ||
    fail "$2: $1 belongs to ${owner:-no package}, which libkorval-dev does not depend on"
}
for key in OPENSSL_INCLUDE_DIR OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY; do
  value=$(sed -n "s/^$key:[A-Z]*=//p" "$scratch/consumer/CMakeCache.txt")
  [ -n "$value" ] || fail "find_package(korval) set no $key"
  [ "$key" != OPENSSL_INCLUDE_DIR ] || value=$value/openssl/ssl.h
  owner_in_closure "$value" "find_package(korval)'s OpenSSL ($key)"
done
echo "libkorval-dev: pkg-config and find_package(korval) need only what it depends on"

echo "--- purging them"
for name in "${names[@]}"; do
  run_dpkg --purge "$name" || { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge $name"; }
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
  got=$(cd "$here" && "$source/tests/support/wine-run" ./korval.exe --version | tr -d '\r')
  [ "$got" = "korval $version" ] || fail "korval.exe --version from $folder/ gives '$got'"
  got=$(cd "$here" && "$source/tests/support/wine-run" ./korval.exe md5 LICENSE | tr -d '\r')
  [ "$got" = "$(cd "$here" && md5sum LICENSE)" ] || fail "korval.exe md5 from $folder/ gives '$got'"
  cc=$([ $preset = win32 ] && echo i686 || echo x86_64)-w64-mingw32-gcc-posix
  "$cc" -Wall -Werror -I"$here" -o "$here/consumer.exe" "$source/tests/install/consumer/consumer.c" \
    -L"$here" -lKORVAL -static-libgcc || fail "linking the consumer against $folder/KORVAL.lib"
  (cd "$here" && "$source/tests/support/wine-run" ./consumer.exe) || fail "the consumer linked against $folder/KORVAL.lib"
done
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
echo "Windows zips: unpacked, korval.exe and a consumer run under Wine from there"
echo "packages of korval $version: checked"
