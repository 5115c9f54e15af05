#!/usr/bin/env bash
# korval get through a proxy against curl -x through the same proxy: both download the same
# 512 MiB file from nginx on loopback inside a private network namespace, through squid and
# through tinyproxy (the test configurations of tests/net/proxy/), over plain http and over https
# (CONNECT; curl with --cacert, korval with --cacert), alternating round by round. Prints the
# median wall times and the ratio to curl for each proxy and scheme. PROXY_BENCH_CURL names more
# curl options (--http1.0: curl asks in the protocol the library speaks); PROXY_BENCH_ONLY one
# "proxy scheme" pair ("tinyproxy http").
# usage: bench/proxy_bench.sh [rounds]   (needs build/native, nginx, squid, tinyproxy, curl,
#                                         openssl, /usr/bin/time)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if [ "${KORVAL_IN_NETNS:-}" != 1 ]; then
  exec tests/support/netns-run "$0" "$@"
fi
rounds=${1:-5}
korval=$top/build/native/korval
[ -x "$korval" ] || { echo "proxy_bench: build the native preset first" >&2; exit 1; }

work=$(mktemp -d -p "${TMPDIR:-/var/tmp}")
chmod 755 "$work"
pids=()
cleanup() {
  kill "$(cat "$work/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/temp" "$work/ours" "$work/curl"
sh tests/support/make-test-pki "$work/pki" 2>/dev/null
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
  root $work/www;
  server { listen 127.0.0.1:80; }
  server {
    listen 127.0.0.1:443 ssl;
    ssl_certificate $work/pki/good.pem;
    ssl_certificate_key $work/pki/good.key;
    ssl_protocols TLSv1.2 TLSv1.3;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
mkdir -p "$work/squid" "$work/tinyproxy"
chmod 777 "$work/squid" "$work/tinyproxy"
sed -e "s|@LISTEN@|127.0.8.2:3128|" -e "s|@DIR@|$work/squid|g" -e "s|@AUTH@||" \
  tests/net/proxy/squid.conf.in > "$work/squid/squid.conf"
squid -N -f "$work/squid/squid.conf" > "$work/squid/out.log" 2>&1 &
pids+=($!)
sed -e "s|@PORT@|8888|" -e "s|@ADDRESS@|127.0.8.4|" -e "s|@DIR@|$work/tinyproxy|g" \
  tests/net/proxy/tinyproxy.conf.in > "$work/tinyproxy/tinyproxy.conf"
# Logging every connection at Info costs nothing measurable; a warning level keeps the log small.
sed -i 's/^LogLevel .*/LogLevel Warning/' "$work/tinyproxy/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy/tinyproxy.conf" > "$work/tinyproxy/out.log" 2>&1 &
pids+=($!)
for port in 127.0.0.1:80 127.0.0.1:443 127.0.8.2:3128 127.0.8.4:8888; do
  for _ in $(seq 100); do
    python3 -c 'import socket,sys; a,p=sys.argv[1].split(":"); socket.create_connection((a, int(p)), 0.2).close()' "$port" 2>/dev/null && break
    sleep 0.1
  done
done

measure() {
  /usr/bin/time -f "%e" -o "$work/time.txt" "$@" >/dev/null 2>&1 || {
    echo "proxy_bench: $* failed" >&2
    exit 1
  }
  cat "$work/time.txt"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

for proxy in squid:http://127.0.8.2:3128 tinyproxy:http://127.0.8.4:8888; do
  name=${proxy%%:*}
  url=${proxy#*:}
  for scheme in http https; do
    [ -z "${PROXY_BENCH_ONLY:-}" ] || [ "$PROXY_BENCH_ONLY" = "$name $scheme" ] || continue
    : > "$work/ours.txt"
    : > "$work/curl.txt"
    for _ in $(seq "$rounds"); do
      rm -f "$work/ours/large.bin"
      (cd "$work/ours" && measure "$korval" -q get --cacert "$work/pki/ca.pem" --proxy "$url" \
        "$scheme://127.0.0.1/large.bin") >> "$work/ours.txt"
      cmp -s "$work/ours/large.bin" "$work/www/large.bin" || { echo "proxy_bench: korval's file differs" >&2; exit 1; }
      rm -f "$work/curl/large.bin"
      # shellcheck disable=SC2086
      measure curl -s ${PROXY_BENCH_CURL:-} --cacert "$work/pki/ca.pem" -x "$url" -o "$work/curl/large.bin" \
        "$scheme://127.0.0.1/large.bin" >> "$work/curl.txt"
      cmp -s "$work/curl/large.bin" "$work/www/large.bin" || { echo "proxy_bench: curl's file differs" >&2; exit 1; }
    done
    ow=$(median < "$work/ours.txt")
    cw=$(median < "$work/curl.txt")
    printf '%s %s 512 MiB (%d rounds, medians): korval %.3f s vs curl -x %.3f s = %.3fx   [korval: %s] [curl: %s]\n' \
      "$name" "$scheme" "$rounds" "$ow" "$cw" "$(echo "$ow / $cw" | bc -l)" \
      "$(tr '\n' ' ' < "$work/ours.txt" | sed 's/ $//')" "$(tr '\n' ' ' < "$work/curl.txt" | sed 's/ $//')"
  done
done
