#!/usr/bin/env bash
# A broken download continued, side by side in one run: a 512 MiB file from nginx on loopback
# through a relay (tests/net/cut_relay.py) that drops the connection at half the file, then the
# same command again to continue it, against the whole download through the same relay uncut.
# korval get -c natively (and on each Windows build named, under Wine), curl -C - and wget -c.
# For each: the bytes the client kept from the first call plus the bytes of the second answer,
# against the file's size, and the second call's time against the whole download's. Every
# command runs once per round, the rounds alternate, medians are printed.
# Then one file over several connections, side by side in the same run: (b) 256 MiB from nginx
# with limit_rate 20m per connection, korval get -x 4 against aria2c -x 4 -s 4 -k 1M and against
# one connection (korval get -x 1); (c) the same file without a rate limit, korval get -x 4
# against aria2c -x 4, plain curl and korval get -x 1. aria2c runs with --file-allocation=none
# (korval makes its working file of the final size without writing it either).
# usage: bench/resume_bench.sh [rounds] [build/win64 build/win32 ...]
#        (needs build/native, nginx, curl, wget, aria2c, python3, /usr/bin/time; wine for Windows
#        builds)
# RESUME_BENCH_SIZE_MIB=N downloads N MiB instead of 512 in (a), SEGMENTS_BENCH_SIZE_MIB=N
# instead of 256 in (b) and (c); RESUME_BENCH_PARTS="b c" runs only the parts named (default
# "a b c"). The files live in TMPDIR (default /dev/shm where it can be written, else /var/tmp).
# CLIENT_CPUS, SERVER_CPU and RELAY_CPU pin the clients, nginx and the relay.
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
parts=" ${RESUME_BENCH_PARTS:-a b c} "
segments_mib=${SEGMENTS_BENCH_SIZE_MIB:-256}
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
case "$parts" in *" a "*) head -c "$size" /dev/urandom > "$work/www/large.bin" ;; esac
case "$parts" in *" b "*|*" c "*) head -c "$((segments_mib << 20))" /dev/urandom > "$work/www/split.bin" ;; esac
touch -d '2026-01-01 00:00:00' "$work/www/"*.bin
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
  server { listen 127.0.0.3:80; root $work/www; limit_rate 20m; }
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

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
timed() { # folder, command: the wall time into $work/time.txt
  (cd "$1" && /usr/bin/time -f %e -o "$work/time.txt" taskset -c "$client_cpus" sh -c "$2" \
    >/dev/null 2>"$work/stderr.txt") || true
}

if [[ "$parts" == *" a "* ]]; then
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

last_bytes() { tail -n 1 "$log" | cut -d' ' -f2; }
# What the client kept of the first call: the partial korval left, or the file curl and wget
# write in place.
kept_of() {
  local f
  f=$(find "$1" -name 'R*.PRT' -o -name large.bin | head -n 1)
  [ -n "$f" ] && wc -c < "$f" || echo 0
}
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
fi

# (b) and (c): one file over several connections. Each client fetches split.bin from a server
# into an empty folder; the file is compared with the server's after every run.
segments_part() { # part letter, base URL, caption
  local part=$1 base=$2 caption=$3
  local -a clients=()
  declare -A command
  seg() { clients+=("$1"); command[$1]=$2; }
  local u=$base/split.bin
  seg korval-x4 "$k --quiet get -x 4 $u"
  seg aria2c-x4 "aria2c -q -x 4 -s 4 -k 1M --file-allocation=none --allow-overwrite=true -o split.bin $u"
  [ "$part" = c ] && seg curl "curl -s -0 -o split.bin $u"
  seg korval-x1 "$k --quiet get -x 1 $u"
  for build in "${windows[@]}"; do
    local b wk
    b=$(basename "$build")
    wk="env WINEPREFIX=$top/$build/bench-wineprefix WINEDEBUG=-all wine $top/$build/korval.exe"
    seg "korval-$b-x4" "$wk --quiet get -x 4 $u"
    seg "korval-$b-x1" "$wk --quiet get -x 1 $u"
  done
  local name
  for name in "${clients[@]}"; do : > "$work/$part-$name.time"; done
  for round in $(seq "$rounds"); do
    for name in "${clients[@]}"; do
      rm -rf "$work/out" && mkdir "$work/out"
      timed "$work/out" "${command[$name]}"
      cmp -s "$work/out/split.bin" "$work/www/split.bin" ||
        { echo "resume_bench: ($part) $name: the download differs" >&2; cat "$work/stderr.txt" >&2; exit 1; }
      tail -n 1 "$work/time.txt" >> "$work/$part-$name.time"
    done
  done
  printf '\n(%s) %s MiB %s, %d alternating rounds, medians\n' "$part" "$segments_mib" "$caption" "$rounds"
  local x4 one aria
  x4=$(median < "$work/$part-korval-x4.time")
  one=$(median < "$work/$part-korval-x1.time")
  aria=$(median < "$work/$part-aria2c-x4.time")
  printf '%-20s %9s %14s %14s %14s\n' client seconds "/korval-x4" "/aria2c-x4" "/korval-x1"
  for name in "${clients[@]}"; do
    local t
    t=$(median < "$work/$part-$name.time")
    printf '%-20s %9.3f %14s %14s %14s\n' "$name" "$t" \
      "$(echo "$t $x4" | awk '{printf "%.3f", $1 / $2}')" \
      "$(echo "$t $aria" | awk '{printf "%.3f", $1 / $2}')" \
      "$(echo "$t $one" | awk '{printf "%.3f", $1 / $2}')"
  done
}
k=$top/build/native/korval
[[ "$parts" == *" b "* ]] && segments_part b http://127.0.0.3 "from nginx with limit_rate 20m per connection"
[[ "$parts" == *" c "* ]] && segments_part c http://127.0.0.1 "from nginx without a rate limit"
exit 0
