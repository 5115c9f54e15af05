#!/usr/bin/env bash
# DownloadDataHTTPSGet against curl over HTTPS: both download the same 512 MiB file from nginx
# with TLS on loopback inside a private network namespace, trusting the test CA only (curl with
# --cacert, the library through SetTrustedCertificates), alternating round by round. Prints the
# median wall times, the ratio to curl, and the peak memory of a 10 MiB and a 512 MiB download.
# With Windows build folders named, the same driver runs under Wine (a WINEPREFIX of its own in
# each build folder, bench-wineprefix, its wineserver started inside the namespace) against the
# same curl run.
# usage: bench/https_bench.sh [rounds] [build/win64 build/win32 ...]
#        (needs build/native, nginx, curl, openssl, /usr/bin/time; wine for the Windows builds)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if [ "${KORVAL_IN_NETNS:-}" != 1 ]; then
  exec tests/support/netns-run "$0" "$@"
fi
rounds=${1:-5}
shift || true
windows=("$@")
native=$top/build/native/tls_client
[ -x "$native" ] || { echo "https_bench: build the native preset first" >&2; exit 1; }

work=$(mktemp -d -p "${TMPDIR:-/var/tmp}")
cleanup() {
  kill "$(cat "$work/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  for build in "${windows[@]}"; do WINEPREFIX=$top/$build/bench-wineprefix wineserver -k 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/temp" "$work/ours" "$work/curl"
sh tests/support/make-test-pki "$work/pki" 2>/dev/null
head -c $((10 << 20)) /dev/urandom > "$work/www/small.bin"
head -c $((512 << 20)) /dev/urandom > "$work/www/large.bin"
user_line=
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:443 ssl;
    ssl_certificate $work/pki/good.pem;
    ssl_certificate_key $work/pki/good.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
sleep 0.5

# One timed run: wall seconds, peak resident KiB.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || {
    echo "https_bench: $* failed" >&2
    exit 1
  }
  cat "$work/time.txt"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# Each of ours: a name, then the command line (the download's folder comes last, from the caller).
ours=("native")
for build in "${windows[@]}"; do ours+=("$(basename "$build")"); done
# $1 which of ours, $2 file: one download into $work/ours
run_ours() {
  if [ "$1" = native ]; then
    KORVAL_TEST_HOST_DIR=$work/ours measure "$native" "$work/pki/ca.pem" get localhost "/$2" 0 10000 30000
  else
    local build=$top/$(printf '%s\n' "${windows[@]}" | grep "/$1\$\|^$1\$" | head -n 1)
    KORVAL_TEST_HOST_DIR=$(printf 'Z:%s' "$work/ours" | tr / '\\') WINEPREFIX=$build/bench-wineprefix \
      WINEDEBUG=-all measure wine "$build/tls_client.exe" "$(printf 'Z:%s' "$work/pki/ca.pem" | tr / '\\')" \
      get localhost "/$2" 0 10000 30000
  fi
}
for build in "${windows[@]}"; do
  # A prefix of the benchmark's own, so that a test run of the same build is left alone.
  WINEPREFIX=$top/$build/bench-wineprefix wineserver -k 2>/dev/null || true
  WINEPREFIX=$top/$build/bench-wineprefix wineserver -w 2>/dev/null || true
  WINEPREFIX=$top/$build/bench-wineprefix WINEDEBUG=-all wineboot -i >/dev/null 2>&1
done

for file in small.bin large.bin; do
  : > "$work/curl.txt"
  for who in "${ours[@]}"; do : > "$work/$who.txt"; done
  for round in $(seq "$rounds"); do
    for who in "${ours[@]}"; do
      rm -f "$work/ours/$file"
      run_ours "$who" "$file" >> "$work/$who.txt"
      cmp -s "$work/ours/$file" "$work/www/$file" || { echo "https_bench: $who $file differs" >&2; exit 1; }
    done
    rm -f "$work/curl/$file"
    measure curl -s --cacert "$work/pki/ca.pem" -o "$work/curl/$file" "https://localhost/$file" >> "$work/curl.txt"
  done
  cw=$(cut -d' ' -f1 "$work/curl.txt" | median)
  cm=$(cut -d' ' -f2 "$work/curl.txt" | sort -n | tail -1)
  for who in "${ours[@]}"; do
    ow=$(cut -d' ' -f1 "$work/$who.txt" | median)
    om=$(cut -d' ' -f2 "$work/$who.txt" | sort -n | tail -1)
    printf '%s %s (%d rounds, medians): wall %.3f s vs curl %.3f s = %.2fx; peak memory %d KiB vs curl %d KiB\n' \
      "$who" "$file" "$rounds" "$ow" "$cw" "$(echo "$ow / $cw" | bc -l)" "$om" "$cm"
  done
done
