#!/usr/bin/env bash
# A 512 MiB download from nginx on loopback, side by side in one run: korval get (the library) on
# the native build and on each Windows build named (under Wine), over HTTP and over HTTPS, with
# and without an MD5 sidecar; curl (and curl + md5sum for the sidecar); the floor client
# bench/floor_get.cpp natively and under Wine, and over HTTPS the floor bench/floor_get_tls.cpp
# (OpenSSL natively, Schannel under Wine). Every command runs once per round, the rounds
# alternate, and the medians and their ratios are printed, with the protocol and suite nginx
# logged for each command's HTTPS request.
#
# The clients run on two cores (CLIENT_CPUS, default 9,10: the library's signer thread and
# md5sum get the second), nginx on another (SERVER_CPU, default 8) and each wineserver on a
# fourth (WINESERVER_CPU, default 11). A Windows figure is the whole run of korval.exe through
# tests/support/wine-run (the loader of the program's own width: /usr/lib/wine/wine64 for x64):
# Wine's start in a prefix whose wineserver already runs, the library's load and the download;
# the start alone (floor_get.exe with no arguments) is printed beside it.
# usage: bench/transfer_bench.sh [rounds] [build/win64 build/win32 ...]
#        (needs build/native, nginx, curl, md5sum, openssl, /usr/bin/time; wine for Windows builds)
# The files live in TMPDIR (default /dev/shm where it can be written, else /var/tmp).
# TRANSFER_BENCH_SIZE_MIB=N downloads N MiB instead of 512. TRANSFER_BENCH_RUN='COMMAND' runs
# COMMAND once in the download folder instead of the rounds, with nginx up, the Wine prefixes
# ready and $cacert, $work exported (for perf, strace or WINEDEBUG=+server counts by hand).
# TRANSFER_BENCH_CIPHERS='LIST' sets nginx's TLS 1.2 suites.
# TRANSFER_BENCH_ONLY='REGEX' runs only the commands whose names match (grep -E), e.g. 'https$'.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if [ "${KORVAL_IN_NETNS:-}" != 1 ]; then
  exec tests/support/netns-run "$0" "$@"
fi
rounds=${1:-5}
shift || true
windows=("$@")
size_mib=${TRANSFER_BENCH_SIZE_MIB:-512}
client_cpus=${CLIENT_CPUS:-9,10}
server_cpu=${SERVER_CPU:-8}
wineserver_cpu=${WINESERVER_CPU:-11}
for tool in "$top/build/native/korval" "$top/build/native/floor_get" "$top/build/native/floor_get_tls"; do
  [ -x "$tool" ] || { echo "transfer_bench: build the native preset first ($tool)" >&2; exit 1; }
done
for build in "${windows[@]}"; do
  [ -f "$top/$build/korval.exe" ] && [ -f "$top/$build/floor_get.exe" ] &&
    [ -f "$top/$build/floor_get_tls.exe" ] ||
    { echo "transfer_bench: build $build first" >&2; exit 1; }
done

# On tmpfs by default, so that the disk's writeback does not set the pace of either side.
scratch=/var/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
work=$(mktemp -d -p "${TMPDIR:-$scratch}")
cleanup() {
  kill "$(cat "$work/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  for build in "${windows[@]}"; do WINEPREFIX=$top/$build/bench-wineprefix wineserver -k 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/temp" "$work/out"
sh tests/support/make-test-pki "$work/pki" 2>/dev/null
head -c $((size_mib << 20)) /dev/urandom > "$work/www/large.bin"
served=$(md5sum < "$work/www/large.bin" | cut -d' ' -f1)
user_line=
cipher_line=
# TRANSFER_BENCH_CIPHERS='LIST' sets nginx's TLS 1.2 suites (OpenSSL's names), e.g. to see what
# another suite costs a client that negotiates TLS 1.2.
[ -n "${TRANSFER_BENCH_CIPHERS:-}" ] && cipher_line="ssl_ciphers $TRANSFER_BENCH_CIPHERS;"
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  log_format suites '\$ssl_protocol \$ssl_cipher';
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:80; root $work/www; }
  server {
    listen 127.0.0.1:443 ssl;
    ssl_certificate $work/pki/good.pem;
    ssl_certificate_key $work/pki/good.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    $cipher_line
    root $work/www;
    access_log $work/nginx/logs/tls.log suites;
  }
}
CONF
taskset -c "$server_cpu" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
sleep 0.5

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
for build in "${windows[@]}"; do
  # A prefix of the benchmark's own, so that a test run of the same build is left alone; its
  # wineserver is started here, inside the namespace, on a core of its own.
  export WINEPREFIX=$top/$build/bench-wineprefix
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  WINEDEBUG=-all wineboot -i >/dev/null 2>&1
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  taskset -c "$wineserver_cpu" wineserver -p
  WINEDEBUG=-all "$top/tests/support/wine-run" "$top/$build/korval.exe" --version >/dev/null 2>&1
  unset WINEPREFIX
done

if [ -n "${TRANSFER_BENCH_RUN:-}" ]; then
  export work cacert=$work/pki/ca.pem
  (cd "$work/out" && bash -c "$TRANSFER_BENCH_RUN")
  exit
fi

# The commands, by name; $out is the file each writes (checked after every run), $sidecar the
# sidecar a library run must leave.
names=()
declare -A command checks
add() { names+=("$1"); command[$1]=$2; checks[$1]=$3; }
cacert=$work/pki/ca.pem
add curl-http "curl -s -0 -o large.bin http://127.0.0.1/large.bin" body
add curl-http+md5sum "curl -s -0 -o large.bin http://127.0.0.1/large.bin && md5sum large.bin > large.md5" body
add curl-https "curl -s --cacert $cacert -o large.bin https://localhost/large.bin" body
add curl-https+md5sum "curl -s --cacert $cacert -o large.bin https://localhost/large.bin && md5sum large.bin > large.md5" body
add floor-native "$top/build/native/floor_get 127.0.0.1 80 /large.bin large.bin" body
add floor-tls-native "$top/build/native/floor_get_tls 127.0.0.1 443 localhost /large.bin large.bin" body
k=$top/build/native/korval
add native-http "$k --quiet get http://127.0.0.1/large.bin" body
add native-http-md5 "$k --quiet get --md5 http://127.0.0.1/large.bin" sidecar
add native-https "$k --quiet get --cacert $cacert https://localhost/large.bin" body
add native-https-md5 "$k --quiet get --md5 --cacert $cacert https://localhost/large.bin" sidecar
for build in "${windows[@]}"; do
  b=$(basename "$build")
  wine="env WINEPREFIX=$top/$build/bench-wineprefix WINEDEBUG=-all $top/tests/support/wine-run"
  wk="$wine $top/$build/korval.exe"
  wc=$(winpath "$cacert")
  add "$b-start" "$wine $top/$build/floor_get.exe" none
  add "$b-floor" "$wine $top/$build/floor_get.exe 127.0.0.1 80 /large.bin large.bin" body
  add "$b-floor-tls" "$wine $top/$build/floor_get_tls.exe 127.0.0.1 443 localhost /large.bin large.bin" body
  add "$b-http" "$wk --quiet get http://127.0.0.1/large.bin" body
  add "$b-http-md5" "$wk --quiet get --md5 http://127.0.0.1/large.bin" sidecar
  add "$b-https" "$wk --quiet get --cacert '$wc' https://localhost/large.bin" body
  add "$b-https-md5" "$wk --quiet get --md5 --cacert '$wc' https://localhost/large.bin" sidecar
done

if [ -n "${TRANSFER_BENCH_ONLY:-}" ]; then
  kept=()
  for name in "${names[@]}"; do
    if grep -qE "$TRANSFER_BENCH_ONLY" <<<"$name"; then kept+=("$name"); fi
  done
  names=("${kept[@]}")
fi

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
for name in "${names[@]}"; do : > "$work/$name.times"; done
declare -A suite
: > "$work/nginx/logs/tls.log"
seen=0
for round in $(seq "$rounds"); do
  for name in "${names[@]}"; do
    rm -f "$work/out/large.bin" "$work/out/large.MD5" "$work/out/large.md5"
    (cd "$work/out" && /usr/bin/time -f %e -o "$work/time.txt" taskset -c "$client_cpus" \
      sh -c "${command[$name]}" >/dev/null 2>"$work/stderr.txt") || true
    case ${checks[$name]} in
      body | sidecar)
        if ! cmp -s "$work/out/large.bin" "$work/www/large.bin"; then
          echo "transfer_bench: $name: the file downloaded differs" >&2
          cat "$work/stderr.txt" >&2
          exit 1
        fi ;;
    esac
    if [ "${checks[$name]}" = sidecar ] && ! grep -qi "^$served" "$work/out/large.MD5"; then
      echo "transfer_bench: $name: the sidecar does not hold the body's signature" >&2
      exit 1
    fi
    tail -n 1 "$work/time.txt" >> "$work/$name.times"
    # The suite of each command's HTTPS requests, as nginx logged them, taken in the first round.
    if [ "$round" = 1 ]; then
      logged=$(wc -l < "$work/nginx/logs/tls.log" 2>/dev/null || echo 0)
      suite[$name]=$(tail -n +$((${seen:-0} + 1)) "$work/nginx/logs/tls.log" 2>/dev/null | sort -u | paste -sd, -)
      seen=$logged
    fi
  done
done

declare -A med
for name in "${names[@]}"; do med[$name]=$(median < "$work/$name.times"); done
ratio() { echo "${med[$1]:-} ${med[$2]:-}" | awk 'NF == 2 && $2 > 0 {printf "%.2f", $1 / $2; next} {printf "-"}'; }
printf '%s MiB from nginx on loopback, %d alternating rounds, medians of wall time\n' "$size_mib" "$rounds"
printf '%-22s %8s  %s\n' command seconds "ratios"
for name in "${names[@]}"; do
  line=""
  case $name in
    curl-http+md5sum | curl-https+md5sum | *-start) ;;
    curl-https) ;;
    floor-native) line="curl-http/floor $(ratio curl-http floor-native)" ;;
    curl-http) ;;
    *-floor) line="/floor-native $(ratio "$name" floor-native)" ;;
    *-http) line="/curl $(ratio "$name" curl-http)  /floor-native $(ratio "$name" floor-native)"
      [ "${name%-http}" != native ] && line="$line  /${name%-http}-floor $(ratio "$name" "${name%-http}-floor")" ;;
    *-http-md5) line="/curl+md5sum $(ratio "$name" curl-http+md5sum)  /no-sidecar $(ratio "$name" "${name%-md5}")" ;;
    floor-tls-native) line="/curl $(ratio "$name" curl-https)" ;;
    *-floor-tls) line="/curl $(ratio "$name" curl-https)  /floor-tls-native $(ratio "$name" floor-tls-native)" ;;
    *-https) line="/curl $(ratio "$name" curl-https)"
      [ "${name%-https}" != native ] && line="$line  /${name%-https}-floor-tls $(ratio "$name" "${name%-https}-floor-tls")"
      [ "${name%-https}" = native ] && line="$line  /floor-tls-native $(ratio "$name" floor-tls-native)" ;;
    *-https-md5) line="/curl+md5sum $(ratio "$name" curl-https+md5sum)  /no-sidecar $(ratio "$name" "${name%-md5}")" ;;
  esac
  printf '%-22s %8.3f  %s\n' "$name" "${med[$name]}" "$line"
done
printf '\nprotocol and suite nginx logged for each command (first round)\n'
for name in "${names[@]}"; do
  [ -n "${suite[$name]:-}" ] && printf '%-22s %s\n' "$name" "${suite[$name]}"
done
true
