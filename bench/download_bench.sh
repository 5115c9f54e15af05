#!/usr/bin/env bash
# DownloadDataHTTPGetIP against curl: both download the same file from nginx on loopback inside a
# private network namespace, alternating round by round; prints the median wall and CPU times,
# their ratios, and the peak memory of both, for a 10 MiB and a 512 MiB file.
# usage: bench/download_bench.sh [rounds]      (needs build/native, nginx, curl, /usr/bin/time)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if [ "${KORVAL_IN_NETNS:-}" != 1 ]; then
  exec tests/support/netns-run "$0" "$@"
fi
rounds=${1:-5}
driver=$top/build/native/peer_get
[ -x "$driver" ] || { echo "download_bench: build the native preset first" >&2; exit 1; }

work=$(mktemp -d -p "${TMPDIR:-/var/tmp}")
trap 'kill $(cat "$work/nginx/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/temp" "$work/ours" "$work/curl"
head -c $((10 << 20)) /dev/urandom > "$work/www/small.bin"
head -c $((512 << 20)) /dev/urandom > "$work/www/large.bin"
cp "$driver" "$work/ours/"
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
  sendfile on;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:80; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
sleep 0.5

# One timed run: wall seconds, CPU seconds, peak resident KiB.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>&1
  read -r wall user sys rss < "$work/time.txt"
  echo "$wall $(echo "$user + $sys" | bc -l) $rss"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

for file in small.bin large.bin; do
  : > "$work/ours.txt"; : > "$work/curl.txt"
  for round in $(seq "$rounds"); do
    rm -f "$work/ours/$file" "$work/curl/$file"
    measure "$work/ours/peer_get" 127.0.0.1 "/$file" >> "$work/ours.txt"
    cmp -s "$work/ours/$file" "$work/www/$file" || { echo "download_bench: $file differs" >&2; exit 1; }
    measure curl -s -0 -o "$work/curl/$file" "http://127.0.0.1/$file" >> "$work/curl.txt"
  done
  ow=$(cut -d' ' -f1 "$work/ours.txt" | median); oc=$(cut -d' ' -f2 "$work/ours.txt" | median)
  om=$(cut -d' ' -f3 "$work/ours.txt" | sort -n | tail -1)
  cw=$(cut -d' ' -f1 "$work/curl.txt" | median); cc=$(cut -d' ' -f2 "$work/curl.txt" | median)
  cm=$(cut -d' ' -f3 "$work/curl.txt" | sort -n | tail -1)
  printf '%s (%d rounds, medians): wall %.3f s vs curl %.3f s = %.2fx; CPU %.3f s vs %.3f s = %.2fx; peak memory %d KiB vs curl %d KiB\n' \
    "$file" "$rounds" "$ow" "$cw" "$(echo "$ow / $cw" | bc -l)" "$oc" "$cc" \
    "$(echo "$oc / ($cc + 0.0001)" | bc -l)" "$om" "$cm"
done
