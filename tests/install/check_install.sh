#!/usr/bin/env bash
# Installs a build into a staging folder with `cmake --install`, checks the layout, builds the
# tiny consumer against the staged files and runs it, and runs the staged korval.
#   Linux: once through find_package(korval), once through pkg-config.
#   Windows: the one folder (DLL, import library, .def, header, korval.exe); the consumer is
#   linked against the import library and run under Wine, and the DLL's version resource read.
# usage: check_install.sh native BUILD SOURCE VERSION
#        check_install.sh windows BUILD SOURCE VERSION CC VERSION_CHECK_EXE
set -euo pipefail
kind=$1 build=$2 source=$3 version=$4
stage=$build/install-check/stage
work=$build/install-check/work
rm -rf "$build/install-check"
mkdir -p "$work"

fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$stage" >/dev/null || fail "cmake --install"
printf 'abc' > "$work/abc.txt"
expected_sum="900150983cd24fb0d6963f7d28e17f72  abc.txt"

if [ "$kind" = native ]; then
  pc=$(find "$stage" -name korval.pc)
  [ -n "$pc" ] || fail "no korval.pc installed"
  export PKG_CONFIG_PATH=$(dirname "$pc")
  [ "$(pkg-config --modversion korval)" = "$version" ] || fail "korval.pc gives version $(pkg-config --modversion korval)"
  libdir=$(pkg-config --variable=libdir korval)
  includedir=$(pkg-config --variable=includedir korval)
  major=${version%%.*}
  [ -f "$includedir/korval.h" ] || fail "no korval.h in $includedir"
  [ -f "$libdir/libkorval.so.$version" ] || fail "no libkorval.so.$version in $libdir"
  [ "$(readlink "$libdir/libkorval.so.$major")" = "libkorval.so.$version" ] || fail "libkorval.so.$major is no link to libkorval.so.$version"
  [ "$(readlink "$libdir/libkorval.so")" = "libkorval.so.$major" ] || fail "libkorval.so is no link to libkorval.so.$major"
  soname=$(readelf -d "$libdir/libkorval.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libkorval.so.$major" ] || fail "SONAME is '$soname'"
  [ -f "$libdir/cmake/korval/korvalConfig.cmake" ] || fail "no CMake package in $libdir/cmake/korval"
  # OpenSSL is a private dependency: named for static links, never needed by a host's own link.
  pkg-config --print-requires-private korval | grep -q '^libssl' || fail "korval.pc does not name libssl as a private dependency"
  case " $(pkg-config --static --libs korval) " in *" -lssl "*) ;; *) fail "static links of korval.pc leave out -lssl" ;; esac
  case " $(pkg-config --libs korval) " in *" -lssl "*) fail "korval.pc makes every host link libssl" ;; esac
  [ "$(MANPATH=$stage/share/man man -w korval)" = "$stage/share/man/man1/korval.1.gz" ] ||
    fail "man -w korval does not find share/man/man1/korval.1.gz"
  warnings=$(zcat "$stage/share/man/man1/korval.1.gz" | groff -man -ww -z 2>&1) ||
    fail "groff refuses korval.1"
  [ -z "$warnings" ] || fail "groff -man -ww warns on korval.1: $warnings"
  for file in LICENSE README.md; do
    [ -f "$stage/share/doc/korval/$file" ] || fail "no share/doc/korval/$file"
  done

  cmake -S "$source/tests/install/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$stage" \
    >/dev/null || fail "configuring the consumer with find_package(korval)"
  cmake --build "$work/cmake" >/dev/null || fail "building the consumer with find_package(korval)"
  "$work/cmake/consumer" || fail "the consumer built with find_package(korval)"

  # shellcheck disable=SC2046
  cc -Wall -Werror -o "$work/consumer-pc" "$source/tests/install/consumer/consumer.c" \
    $(pkg-config --cflags --libs korval) || fail "building the consumer with pkg-config"
  LD_LIBRARY_PATH=$libdir "$work/consumer-pc" || fail "the consumer built with pkg-config"

  # The staged korval finds the library in its prefix's library folder.
  [ "$("$stage/bin/korval" --version)" = "korval $version" ] || fail "staged korval --version"
  [ "$(cd "$work" && "$stage/bin/korval" md5 abc.txt)" = "$expected_sum" ] || fail "staged korval md5"

  # Installed where its user cannot write: bin/ made read-only (a read-only bind mount in a
  # private mount namespace, which holds for root too), korval still downloads into the current
  # folder, from a server inside the test's network namespace, and leaves bin/ as it was.
  mkdir -p "$work/www" "$work/downloads"
  head -c 100000 /dev/urandom > "$work/www/payload.bin"
  "$source/tests/support/mountns-run" bash -c '
    set -u
    stage=$1 work=$2
    mount --bind "$stage/bin" "$stage/bin" && mount -o remount,ro,bind "$stage/bin" || exit 3
    if touch "$stage/bin/probe" 2>/dev/null; then echo "bin/ is still writable" >&2; exit 3; fi
    python3 -m http.server 80 --bind 127.0.10.1 --directory "$work/www" >/dev/null 2>&1 &
    server=$!
    for i in $(seq 100); do
      python3 -c "import socket; socket.create_connection((\"127.0.10.1\", 80), 1).close()" \
        2>/dev/null && break
      sleep 0.1
    done
    cd "$work/downloads" && "$stage/bin/korval" get --md5 http://127.0.10.1/payload.bin
    status=$?
    kill "$server"; wait "$server" 2>/dev/null
    exit $status' read-only-bin "$stage" "$work" 2>&1 | sed 's/^/  /' ||
    fail "the installed korval could not download with a read-only bin/"
  cmp -s "$work/www/payload.bin" "$work/downloads/payload.bin" || fail "the download differs"
  (cd "$work/downloads" && md5sum -c --status payload.MD5) || fail "md5sum -c refused payload.MD5"
  [ "$(ls -A "$stage/bin")" = korval ] || fail "bin/ holds $(ls -A "$stage/bin")"
else
  cc=$5 version_check=$6
  listing=$(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
  [ "$listing" = "KORVAL.DLL KORVAL.lib LICENSE README.md korval.def korval.exe korval.h " ] ||
    fail "the folder holds: $listing"
  "$cc" -Wall -Werror -I"$stage" -o "$stage/consumer.exe" "$source/tests/install/consumer/consumer.c" \
    -L"$stage" -lKORVAL -static-libgcc || fail "linking the consumer against KORVAL.lib"
  (cd "$stage" && "$source/tests/support/wine-run" ./consumer.exe) || fail "the consumer linked against KORVAL.lib"
  rm "$stage/consumer.exe"
  dll="Z:$(echo "$stage/KORVAL.DLL" | tr / '\\')"
  "$source/tests/support/wine-run" "$version_check" "$dll" "$version" || fail "the version resource of KORVAL.DLL"
  got=$(cd "$work" && "$source/tests/support/wine-run" "$stage/korval.exe" md5 abc.txt | tr -d '\r')
  [ "$got" = "$expected_sum" ] || fail "staged korval.exe md5 gives '$got'"
fi
echo "install layout of $build: checked"
