#!/usr/bin/env bash
# korval get with several downloads at once, side by side with curl -Z (and aria2c where it is
# installed): the same files from nginx on loopback inside a private network namespace, the
# programs alternating round by round. Prints the median wall and CPU times of each, korval's
# ratio against the faster peer, and the peak memory of each, for
#   - 64 files of 8 MiB, 8 at once (korval get -j 8, curl -Z --parallel-max 8, aria2c -j 8);
#   - 1000 files of 4 KiB, 16 at once.
# Every round's files are checked against the served ones, then removed.
# usage: bench/parallel_bench.sh [rounds]     (needs build/native, nginx, curl, /usr/bin/time)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if [ "${KORVAL_IN_NETNS:-}" != 1 ]; then
  exec tests/support/netns-run "$0" "$@"
fi
rounds=${1:-5}
[ "$rounds" -ge 5 ] || { echo "parallel_bench: at least 5 rounds" >&2; exit 1; }
korval=$top/build/native/korval
[ -x "$korval" ] || { echo "parallel_bench: build the native preset first" >&2; exit 1; }
aria2c=$(command -v aria2c || true)

work=$(mktemp -d -p "${TMPDIR:-/var/tmp}")
trap 'kill $(cat "$work/nginx/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www/large" "$work/www/small" "$work/nginx/logs" "$work/nginx/temp" "$work/out"
for i in $(seq 64); do
  head -c $((8 << 20)) /dev/urandom > "$work/www/large/f$i.bin"
done
for i in $(seq 1000); do
  head -c 4096 /dev/urandom > "$work/www/small/f$i.bin"
done
user_line=
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 512; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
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

# One timed run in $work/out: wall seconds, CPU seconds, peak resident KiB.
measure() {
  (cd "$work/out" && /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>&1) ||
    { echo "parallel_bench: $1 failed" >&2; exit 1; }
  read -r wall user sys rss < "$work/time.txt"
  echo "$wall $(echo "$user + $sys" | bc -l) $rss"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# Every file arrived whole; then the folder is emptied for the next run.
check_and_clear() { # $1 set, $2 count, $3 program
  for i in $(seq "$2"); do
    cmp -s "$work/out/f$i.bin" "$work/www/$1/f$i.bin" ||
      { echo "parallel_bench: $3: f$i.bin of $1 differs" >&2; exit 1; }
  done
  rm -rf "${work:?}/out" && mkdir "$work/out"
}

# $1 set, $2 count, $3 downloads at once, $4 label
compare() {
  local set=$1 count=$2 jobs=$3 label=$4
  local urls=() i
  for i in $(seq "$count"); do urls+=("http://127.0.0.1/$set/f$i.bin"); done
  printf '%s\n' "${urls[@]}" > "$work/$set.list"
  : > "$work/korval.txt"; : > "$work/curl.txt"; : > "$work/aria2c.txt"
  for round in $(seq "$rounds"); do
    measure "$korval" -q get -j "$jobs" -i "$work/$set.list" >> "$work/korval.txt"
    check_and_clear "$set" "$count" korval
    measure curl -s -0 -Z --parallel-max "$jobs" --remote-name-all "${urls[@]}" >> "$work/curl.txt"
    check_and_clear "$set" "$count" curl
    if [ -n "$aria2c" ]; then
      measure "$aria2c" -q -j "$jobs" -x 1 -i "$work/$set.list" >> "$work/aria2c.txt"
      check_and_clear "$set" "$count" aria2c
    fi
  done
  local program line=""
  local -A wall cpu peak
  for program in korval curl aria2c; do
    [ -s "$work/$program.txt" ] || continue
    wall[$program]=$(cut -d' ' -f1 "$work/$program.txt" | median)
    cpu[$program]=$(cut -d' ' -f2 "$work/$program.txt" | median)
    peak[$program]=$(cut -d' ' -f3 "$work/$program.txt" | sort -n | tail -1)
    line+=$(printf '%s wall %.3f s, CPU %.3f s, peak %d KiB; ' "$program" "${wall[$program]}" \
      "${cpu[$program]}" "${peak[$program]}")
  done
  local fastest=curl
  if [ -n "${wall[aria2c]:-}" ] && [ "$(echo "${wall[aria2c]} < ${wall[curl]}" | bc -l)" = 1 ]; then
    fastest=aria2c
  fi
  echo "$label ($rounds rounds, medians): $line"
  printf '  korval / %s (the faster peer): wall %.2fx, CPU %.2fx; peak memory korval / curl %.2fx\n' \
    "$fastest" "$(echo "${wall[korval]} / ${wall[$fastest]}" | bc -l)" \
    "$(echo "${cpu[korval]} / (${cpu[$fastest]} + 0.0001)" | bc -l)" \
    "$(echo "${peak[korval]} / ${peak[curl]}" | bc -l)"
}

[ -n "$aria2c" ] || echo "aria2c is not installed: only curl runs beside korval"
compare large 64 8 "64 files of 8 MiB, 8 at once"
compare small 1000 16 "1000 files of 4 KiB, 16 at once"
