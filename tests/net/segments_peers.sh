#!/bin/sh
# korval get -x (several connections per file) against real servers inside the private network
# namespace, each behind a relay that logs every connection: nginx and Apache serve ranges (the
# file comes over several connections), lighttpd answers the HTTP/1.0 range request with a 200
# and Python's http.server serves no ranges (one connection each), nginx over https with the test
# certificates; then -x with -j and with -c, and nginx with one connection per client (limit_conn 1:
# each further connection gets a 503), where -x 4 must take at most 1.1 times -x 1. Every file must
# arrive byte for byte with a sidecar md5sum -c accepts.
# usage: segments_peers.sh <korval executable> <library> [emulator]
set -eu
korval=$1
library=$2
emulator=${3:-}
sh "$(dirname "$0")/../support/require-programs" segments_peers.sh nginx apache2 lighttpd python3 ip=iproute2 || exit 1
case "$(ip -o link show 2>/dev/null | grep -vc ': lo:' || true)" in
  0) ;;
  *) echo "segments_peers.sh: not inside a loopback-only network namespace; refusing to start servers" >&2
     exit 1 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
chmod 755 "$work"
pids=
own_wineserver=
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$own_wineserver" ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# One wineserver of this prefix for the whole run, as in peers.sh.
if [ -n "$emulator" ] && [ -z "${KORVAL_WINESERVER:-}" ]; then
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if wineserver -p </dev/null >/dev/null 2>&1; then
    own_wineserver=1
    $emulator cmd /c exit </dev/null >/dev/null 2>&1 || true
  fi
fi

mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/temp" "$work/apache" "$work/lighttpd"
size=8388617
for name in nginx apache lighttpd http.server https jobs-a jobs-b continued limited; do
  head -c "$size" /dev/urandom > "$work/www/$name.bin"
done
# lighttpd names no validator for a file changed within the last second or so: these are older.
touch -d '2026-01-01 00:00:00' "$work/www/"*.bin
chmod -R a+rX "$work/www"
sh "$here/../support/make-test-pki" "$work/pki" >/dev/null 2>&1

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
  server { listen 127.0.29.1:80; root $work/www; }
  # One connection per client, each at 4 MiB/s: every further connection gets a 503.
  limit_conn_zone \$binary_remote_addr zone=perclient:1m;
  server { listen 127.0.29.5:80; root $work/www; limit_conn perclient 1; limit_rate 4m; }
  server { listen 127.0.0.1:8449 ssl; root $work/www;
           ssl_certificate $work/pki/good.pem; ssl_certificate_key $work/pki/good.key; }
}
CONF
cat > "$work/apache/httpd.conf" <<CONF
ServerRoot $work/apache
ServerName segments.korval.test
DefaultRuntimeDir $work/apache
PidFile $work/apache/httpd.pid
ErrorLog $work/apache/error.log
Listen 127.0.29.3:80
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
DocumentRoot $work/www
<Directory $work/www>
  Require all granted
</Directory>
CONF
cat > "$work/lighttpd/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.29.4"
server.port = 80
server.errorlog = "$work/lighttpd/error.log"
server.pid-file = "$work/lighttpd/lighttpd.pid"
server.modules = ()
mimetype.assign = ("" => "application/octet-stream")
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids="$pids $!"
python3 -m http.server 80 --bind 127.0.29.2 --directory "$work/www" >/dev/null 2>&1 &
pids="$pids $!"
apache2 -X -f "$work/apache/httpd.conf" -DFOREGROUND &
pids="$pids $!"
lighttpd -D -f "$work/lighttpd/lighttpd.conf" &
pids="$pids $!"
# A relay before each server that cuts nothing and logs one line per connection.
# The https relay listens on 127.0.0.1 too, the address the test certificate names.
relays="nginx:127.0.29.1:80:127.0.30.1:80 http.server:127.0.29.2:80:127.0.30.2:80 apache:127.0.29.3:80:127.0.30.3:80 lighttpd:127.0.29.4:80:127.0.30.4:80 https:127.0.0.1:8449:127.0.0.1:8450"
for relay in $relays; do
  IFS=: read -r name server port listen listen_port <<EOF
$relay
EOF
  python3 "$here/cut_relay.py" "$listen:$listen_port" "$server:$port" 0 0 "$work/$name.log" &
  pids="$pids $!"
done
for address in 127.0.29.1:80 127.0.29.5:80 127.0.29.2:80 127.0.29.3:80 127.0.29.4:80 127.0.0.1:8449 \
  127.0.30.1:80 127.0.30.2:80 127.0.30.3:80 127.0.30.4:80 127.0.0.1:8450; do
  tries=0
  until python3 -c "import socket,sys; h,p=sys.argv[1].split(':'); socket.create_connection((h, int(p)), 1).close()" "$address" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then echo "segments_peers.sh: nothing listens on $address" >&2; exit 1; fi
    sleep 0.1
  done
done
sleep 0.2
for relay in $relays; do : > "$work/${relay%%:*}.log"; done

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
case "$library" in
  *.DLL|*.dll) library_name=KORVAL.DLL ;;
  *) library_name=libkorval.so.1 ;;
esac
mkdir -p "$work/bin"
cp "$korval" "$work/bin/"
cp "$library" "$work/bin/$library_name"
cp "$work/pki/ca.pem" "$work/bin/ca.pem"
kv="$work/bin/$(basename "$korval")"
korval_in() {
  mkdir -p "$1"
  folder=$1
  shift
  out=$(cd "$folder" && $emulator "$kv" -q "$@" 2>&1) && status=0 || status=$?
}
# The connections the relay $1 passed, how many of them the server answered (korval ends a
# further connection whose range the first one took over before its answer came: the relay then
# passed nothing), and how many answered 206.
connections() { wc -l < "$work/$1.log"; }
answered() { awk 'NF >= 4' "$work/$1.log" | wc -l; }
partials() { grep -c " HTTP/1.[01] 206 " "$work/$1.log" || true; }

table=
# name, URL, extra options, the connections wanted: "many" (at least 4, every answer a 206) or 1.
for row in \
  "nginx http://127.0.30.1/nginx.bin many" \
  "apache http://127.0.30.3/apache.bin many" \
  "lighttpd http://127.0.30.4/lighttpd.bin 1" \
  "http.server http://127.0.30.2/http.server.bin 1" \
  "https https://127.0.0.1:8450/https.bin many"; do
  set -- $row
  name=$1 url=$2 want=$3
  : > "$work/$name.log"
  dir=$work/get-$name
  cacert=
  [ "$name" = https ] && cacert="--cacert ../bin/ca.pem"
  korval_in "$dir" get -x 4 --md5 $cacert "$url"
  got=$(connections "$name")
  result=ok
  if [ "$status" != 0 ] || ! cmp -s "$dir/$name.bin" "$work/www/$name.bin" ||
     ! (cd "$dir" && md5sum -c --status "$name.MD5"); then
    result=FAILED
    fail "$name: status $status: $(echo "$out" | tr '\r\n' '  ')"
  fi
  if [ "$want" = many ]; then
    # Over https the relay sees no status line: the connections alone are counted.
    if [ "$got" -lt 4 ] || { [ "$name" != https ] && [ "$(partials "$name")" != "$(answered "$name")" ]; }; then
      result=FAILED
      fail "$name: wanted 4 or more connections, all 206: $(tr '\n' '|' < "$work/$name.log")"
    fi
  elif [ "$got" != 1 ]; then
    result=FAILED
    fail "$name: wanted one connection: $(tr '\n' '|' < "$work/$name.log")"
  fi
  [ -z "$(find "$dir" -name '.korval-*')" ] || fail "$name: a working folder stayed"
  table="$table$(printf '\n%-12s %-12s %-5s %s' "$name" "$got" "$want" "$result")"
done

# -x with -j: two files at once, each over several connections.
: > "$work/nginx.log"
dir=$work/get-jobs
korval_in "$dir" get -x 3 -j 2 --md5 http://127.0.30.1/jobs-a.bin http://127.0.30.1/jobs-b.bin
result=ok
if [ "$status" != 0 ] || ! cmp -s "$dir/jobs-a.bin" "$work/www/jobs-a.bin" ||
   ! cmp -s "$dir/jobs-b.bin" "$work/www/jobs-b.bin" ||
   ! (cd "$dir" && md5sum -c --status jobs-a.MD5 jobs-b.MD5); then
  result=FAILED
  fail "-x 3 -j 2: status $status: $(echo "$out" | tr '\r\n' '  ')"
fi
got=$(connections nginx)
[ "$got" -ge 6 ] || { result=FAILED; fail "-x 3 -j 2: $got connections"; }
table="$table$(printf '\n%-12s %-12s %-5s %s' "-x 3 -j 2" "$got" ">=6" "$result")"

# -x with -c: the file over several connections, its record and working folder gone after.
: > "$work/nginx.log"
dir=$work/get-continued
korval_in "$dir" get -x 4 -c --md5 http://127.0.30.1/continued.bin
got=$(connections nginx)
result=ok
if [ "$status" != 0 ] || ! cmp -s "$dir/continued.bin" "$work/www/continued.bin" ||
   ! (cd "$dir" && md5sum -c --status continued.MD5) || [ "$got" -lt 4 ] ||
   [ -n "$(find "$dir" -name '.korval-*')" ]; then
  result=FAILED
  fail "-x 4 -c: status $status, $got connections: $(echo "$out" | tr '\r\n' '  ')"
fi
table="$table$(printf '\n%-12s %-12s %-5s %s' "-x 4 -c" "$got" "many" "$result")"

# A server that takes one connection per client: -x 4 costs at most 1.1 times -x 1, side by side.
# Three pairs, the least time of each kind against the other: each time is a whole korval process
# (under Wine its start alone varies by half a second on a busy machine).
now() { date +%s.%N; }
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
best1= best4=
result=ok
for round in 1 2 3; do
  for x in 1 4; do
    rm -rf "$work/get-limited-$x"
    start=$(now)
    korval_in "$work/get-limited-$x" get -x "$x" --md5 http://127.0.29.5/limited.bin
    took=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
    if [ "$x" = 1 ]; then best1=$(least "$best1" "$took"); else best4=$(least "$best4" "$took"); fi
    if [ "$status" != 0 ] || ! cmp -s "$work/get-limited-$x/limited.bin" "$work/www/limited.bin" ||
       ! (cd "$work/get-limited-$x" && md5sum -c --status limited.MD5); then
      result=FAILED
      fail "limit_conn 1, -x $x: status $status: $(echo "$out" | tr '\r\n' '  ')"
    fi
  done
done
set -- "$best1" "$best4"
ratio=$(awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }')
if awk -v a="$1" -v b="$2" 'BEGIN { exit !(b > 1.1 * a) }'; then
  result=FAILED
  fail "limit_conn 1: -x 4 took $2 s against $1 s with -x 1"
fi
table="$table$(printf '\n%-12s %-12s %-5s %s' "limit_conn 1" "x4/x1 $ratio" "<=1.1" "$result ($2 s, $1 s)")"

# -x refuses what it cannot take.
for bad in 0 17 x; do
  korval_in "$work/get-bad" get -x "$bad" http://127.0.30.1/nginx.bin
  [ "$status" = 2 ] || fail "-x $bad: status $status: $out"
done

printf '%-12s %-12s %-5s %s' server connections want result
echo "$table"
[ "$failures" = 0 ] || exit 1
