#!/bin/sh
# Downloads files of several sizes from real servers started inside the private network
# namespace, nginx and Python's http.server (an HTTP/1.0 server), and checks that each body
# arrives byte for byte, that md5sum -c accepts each sidecar file, and that a 404 is reported.
# usage: peers.sh <peer_get executable> [emulator]
set -eu
driver=$1
emulator=${2:-}
case "$(ip -o link show 2>/dev/null | grep -vc ': lo:' || true)" in
  0) ;;
  *) echo "peers.sh: not inside a loopback-only network namespace; refusing to start servers" >&2
     exit 1 ;;
esac

work=$(mktemp -d)
nginx_pid=
python_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$python_pid" ] && kill "$python_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/sub" "$work/nginx/logs" "$work/nginx/temp"
sizes="0 1 1460 4000 65537 1048579 10485767"
for size in $sizes; do
  head -c "$size" /dev/urandom > "$work/www/file$size.bin"
done
cp "$work/www/file1460.bin" "$work/www/sub/nested.dat"

user_line=
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
daemon off;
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
  types { }
  default_type application/octet-stream;
  server { listen 127.0.4.1:80; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
python3 -m http.server 80 --bind 127.0.4.2 --directory "$work/www" >/dev/null 2>&1 &
python_pid=$!

for address in 127.0.4.1 127.0.4.2; do
  tries=0
  until python3 -c "import socket,sys; socket.create_connection((sys.argv[1], 80), 1).close()" "$address" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then echo "peers.sh: no server on $address" >&2; exit 1; fi
    sleep 0.1
  done
done

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
run=0
# Runs the driver from a fresh folder of its own, where the library puts the body and sidecar.
get() {
  run=$((run + 1))
  host="$work/host$run"
  mkdir "$host"
  cp "$driver" "$host/"
  out=$($emulator "$host/$(basename "$driver")" "$@" 2>&1) && status=0 || status=$?
}

for address in 127.0.4.1 127.0.4.2; do
  for size in $sizes; do
    get "$address" "/file$size.bin" 1
    [ "$status" = 0 ] || { fail "$address file$size.bin: $out"; continue; }
    cmp -s "$host/file$size.bin" "$work/www/file$size.bin" || fail "$address file$size.bin differs"
    (cd "$host" && md5sum -c --status file$size.MD5) || fail "$address file$size.MD5 not accepted by md5sum -c"
    [ ! -e "$host/NETRECV.TXT" ] || fail "$address file$size.bin left the spool file"
  done
  get "$address" /sub/nested.dat 1
  [ "$status" = 0 ] && cmp -s "$host/nested.dat" "$work/www/sub/nested.dat" &&
    (cd "$host" && md5sum -c --status nested.MD5) || fail "$address sub/nested.dat: $out"

  get "$address" /missing.bin 1
  [ "$status" = 1 ] || fail "$address missing.bin gave status $status: $out"
  case "$out" in
    *"Error! Requested File NOT FOUND: GET /missing.bin"*"Error number: 505"*) ;;
    *) fail "$address missing.bin reported: $out" ;;
  esac
  [ ! -e "$host/missing.bin" ] || fail "$address missing.bin left a body file"
  [ ! -e "$host/NETRECV.TXT" ] || fail "$address missing.bin left the spool file"
done

if [ "$failures" -gt 0 ]; then
  echo "peers.sh: $failures failures" >&2
  exit 1
fi
echo "peers.sh: $run downloads from nginx and http.server as expected"
