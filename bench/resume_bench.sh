#!/usr/bin/env bash
# A broken download continued, side by side in one run: a 512 MiB file from nginx on loopback
# through a relay (tests/net/cut_relay.py) that drops the connection at half the file, then the
# same command again to continue it, against the whole download through the same relay uncut.
# korval get -c natively (and on each Windows build named, under Wine), curl -C - and wget -c.
# For each: the bytes the client kept from the first call plus the bytes of the second answer,
# against the file's size, and the second call's time against the whole download's. Every
# command runs once per round, the rounds alternate, medians are printed.
# usage: bench/resume_bench.sh [rounds] [build/win64 build/win32 ...]
#        (needs build/native, nginx, curl, wget, python3, /usr/bin/time; wine for Windows builds)
# RESUME_BENCH_SIZE_MIB=N downloads N MiB instead of 512. The files live in TMPDIR (default
# /dev/shm where it can be written, else /var/tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if [ "${KORVAL_IN_NETNS:-}" != 1 ]; then
  exec tests/support/netns-run "$0" "$@"
fi
rounds=${1:-5}
shift || true
windows=("$@")
size_mib=${RESUME_BENCH_SIZE_MIB:-512}
size=$((size_mib << 20))
client_cpus=${CLIENT_CPUS:-9,10}
server_cpu=${SERVER_CPU:-8}
relay_cpu=${RELAY_CPU:-11}
[ -x "$top/build/native/korval" ] || { echo "resume_bench: build the native preset first" >&2; exit 1; }
for build in "${windows[@]}"; do
  [ -f "$top/$build/korval.exe" ] || { echo "resume_bench: build $build first" >&2; exit 1; }
done

scratch=/var/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
work=$(mktemp -d -p "${TMPDIR:-$scratch}")
relay_pid=
cleanup() {
  kill "$(cat "$work/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  for build in "${windows[@]}"; do WINEPREFIX=$top/$build/bench-wineprefix wineserver -k 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/temp" "$work/out"
head -c "$size" /dev/urandom > "$work/www/large.bin"
touch -d '2026-01-01 00:00:00' "$work/www/large.bin"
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
taskset -c "$server_cpu" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
log=$work/relay.log
taskset -c "$relay_cpu" python3 tests/net/cut_relay.py 127.0.0.2:80 127.0.0.1:80 $((size / 2)) 0 "$log" &
relay_pid=$!
sleep 0.5
: > "$log"

for build in "${windows[@]}"; do
  export WINEPREFIX=$top/$build/bench-wineprefix
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  WINEDEBUG=-all wineboot -i >/dev/null 2>&1
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  taskset -c "$relay_cpu" wineserver -p
  WINEDEBUG=-all wine "$top/$build/korval.exe" --version >/dev/null 2>&1
  unset WINEPREFIX
done

# The clients, by name: the command, which fetches http://127.0.0.2/large.bin into the current
# folder, and how it is asked to continue.
names=()
declare -A whole again
add() { names+=("$1"); whole[$1]=$2; again[$1]=$3; }
url=http://127.0.0.2/large.bin
k=$top/build/native/korval
add korval-native "$k --quiet get $url" "$k --quiet get -c $url"
# With a sidecar the kept half is read through MD5 before the rest comes.
add korval-native-md5 "$k --quiet get --md5 $url" "$k --quiet get -c --md5 $url"
for build in "${windows[@]}"; do
  b=$(basename "$build")
  wk="env WINEPREFIX=$top/$build/bench-wineprefix WINEDEBUG=-all wine $top/$build/korval.exe"
  add "korval-$b" "$wk --quiet get $url" "$wk --quiet get -c $url"
done
add curl "curl -s -0 -o large.bin $url" "curl -s -0 -C - -o large.bin $url"
# wget retries a broken download by itself; here each call is one try, as for the others.
add wget "wget -q -t 1 $url" "wget -q -t 1 -c $url"

timed() { # folder, command: the wall time into $work/time.txt
  (cd "$1" && /usr/bin/time -f %e -o "$work/time.txt" taskset -c "$client_cpus" sh -c "$2" \
    >/dev/null 2>"$work/stderr.txt") || true
}
last_bytes() { tail -n 1 "$log" | cut -d' ' -f2; }
# What the client kept of the first call: the partial korval left, or the file curl and wget
# write in place.
kept_of() {
  local f
  f=$(find "$1" -name 'R*.PRT' -o -name large.bin | head -n 1)
  [ -n "$f" ] && wc -c < "$f" || echo 0
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
for name in "${names[@]}"; do : > "$work/$name.whole"; : > "$work/$name.second"; : > "$work/$name.bytes"; done
for round in $(seq "$rounds"); do
  for name in "${names[@]}"; do
    rm -rf "$work/out" && mkdir "$work/out"
    timed "$work/out" "${whole[$name]}"
    cmp -s "$work/out/large.bin" "$work/www/large.bin" ||
      { echo "resume_bench: $name: the whole download differs" >&2; cat "$work/stderr.txt" >&2; exit 1; }
    tail -n 1 "$work/time.txt" >> "$work/$name.whole"

    rm -rf "$work/out" && mkdir "$work/out"
    : > "$log.cut-next"
    timed "$work/out" "${again[$name]}"
    kept=$(kept_of "$work/out")
    timed "$work/out" "${again[$name]}"
    cmp -s "$work/out/large.bin" "$work/www/large.bin" ||
      { echo "resume_bench: $name: the continued download differs" >&2; cat "$work/stderr.txt" >&2; exit 1; }
    tail -n 1 "$work/time.txt" >> "$work/$name.second"
    echo $((kept + $(last_bytes))) >> "$work/$name.bytes"
  done
done

printf '%s MiB from nginx through a relay cut at half, %d alternating rounds, medians\n' "$size_mib" "$rounds"
printf '%-16s %9s %9s %14s %14s\n' client "whole s" "second s" "second/whole" "bytes/size"
for name in "${names[@]}"; do
  w=$(median < "$work/$name.whole")
  s=$(median < "$work/$name.second")
  b=$(median < "$work/$name.bytes")
  printf '%-16s %9.3f %9.3f %14s %14s\n' "$name" "$w" "$s" \
    "$(echo "$s $w" | awk '{printf "%.3f", $1 / $2}')" "$(echo "$b $size" | awk '{printf "%.4f", $1 / $2}')"
done
