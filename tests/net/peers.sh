#!/bin/sh
# Downloads from real servers started inside the private network namespace, each with a
# configuration file of this test's own: nginx, Python's http.server (an HTTP/1.0 server), Apache,
# lighttpd and busybox httpd. For each: files of several sizes, a nested path and a 404 through
# the library; every request form hosts compose (the request line alone; with Host; with Host and
# User-Agent; each with and without a final CR LF; bare LF line ends), by host name and by
# address; and korval. Each body must arrive byte for byte and md5sum -c must accept each sidecar.
# usage: peers.sh <peer_get executable> <korval executable> <library> [emulator]
set -eu
driver=$1
korval=$2
library=$3
emulator=${4:-}
sh "$(dirname "$0")/../support/require-programs" peers.sh nginx apache2 lighttpd busybox python3 ip=iproute2 || exit 1
case "$(ip -o link show 2>/dev/null | grep -vc ': lo:' || true)" in
  0) ;;
  *) echo "peers.sh: not inside a loopback-only network namespace; refusing to start servers" >&2
     exit 1 ;;
esac

work=$(mktemp -d)
# The servers' own users may need to read the site.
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

# Under Wine each program would start a wineserver and the server would end as the program
# exits (Debian starts it with -p0): over a hundred runs that costs minutes on a loaded machine,
# and a program now and then meets a server that is going away ("recvmsg: Connection reset by
# peer"). One persistent server of this prefix, started inside this namespace, serves the whole
# run: scripts/test's (KORVAL_WINESERVER), or else one of this test's own, for which one still
# ending after an earlier program (this test runs alone) is waited for first.
# Wine's own background programs then live as long as the server: they are started here, away
# from the output this test reads, or they would hold it open.
if [ -n "$emulator" ] && [ -z "${KORVAL_WINESERVER:-}" ]; then
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if wineserver -p </dev/null >/dev/null 2>&1; then
    own_wineserver=1
    $emulator cmd /c exit </dev/null >/dev/null 2>&1 || true
  fi
fi

mkdir -p "$work/www/sub" "$work/nginx/logs" "$work/nginx/temp" "$work/apache" "$work/lighttpd" \
  "$work/busybox"
sizes="0 1 1460 4000 65537 1048579 10485767"
for size in $sizes; do
  head -c "$size" /dev/urandom > "$work/www/file$size.bin"
done
cp "$work/www/file1460.bin" "$work/www/sub/nested.dat"
chmod -R a+rX "$work/www"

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
# Apache with its default request parsing (HttpProtocolOptions Strict), one process.
cat > "$work/apache/httpd.conf" <<CONF
ServerRoot $work/apache
ServerName peers.korval.test
DefaultRuntimeDir $work/apache
PidFile $work/apache/httpd.pid
ErrorLog $work/apache/error.log
Listen 127.0.4.3:80
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
DocumentRoot $work/www
<Directory $work/www>
  Require all granted
</Directory>
CONF
cat > "$work/lighttpd/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.4.4"
server.port = 80
server.errorlog = "$work/lighttpd/error.log"
server.pid-file = "$work/lighttpd/lighttpd.pid"
server.modules = ()
CONF
cat > "$work/busybox/httpd.conf" <<CONF
A:*
.bin:application/octet-stream
CONF

nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids="$pids $!"
python3 -m http.server 80 --bind 127.0.4.2 --directory "$work/www" >/dev/null 2>&1 &
pids="$pids $!"
apache2 -X -f "$work/apache/httpd.conf" -DFOREGROUND &
pids="$pids $!"
lighttpd -D -f "$work/lighttpd/lighttpd.conf" &
pids="$pids $!"
busybox httpd -f -p 127.0.4.5:80 -h "$work/www" -c "$work/busybox/httpd.conf" &
pids="$pids $!"

servers="nginx:127.0.4.1 http.server:127.0.4.2 apache:127.0.4.3 lighttpd:127.0.4.4 busybox:127.0.4.5"
for server in $servers; do
  address=${server#*:}
  tries=0
  until python3 -c "import socket,sys; socket.create_connection((sys.argv[1], 80), 1).close()" "$address" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then echo "peers.sh: no server ${server%%:*} on $address" >&2; exit 1; fi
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
# Runs korval, beside a copy of the library, from a folder of its own.
case "$library" in
  *.DLL|*.dll) library_name=KORVAL.DLL ;;
  *) library_name=libkorval.so.1 ;;
esac
korval_get() {
  run=$((run + 1))
  host="$work/host$run"
  mkdir -p "$host/bin" "$host/work"
  cp "$korval" "$host/bin/"
  cp "$library" "$host/bin/$library_name"
  out=$(cd "$host/work" && $emulator "$host/bin/$(basename "$korval")" -q "$@" 2>&1) && status=0 || status=$?
}

forms="line line-crlf host host-crlf agent agent-crlf bare-lf"
table=
for server in $servers; do
  name=${server%%:*}
  address=${server#*:}
  for size in $sizes; do
    get "$address" "/file$size.bin" 1
    [ "$status" = 0 ] || { fail "$name file$size.bin: $out"; continue; }
    cmp -s "$host/file$size.bin" "$work/www/file$size.bin" || fail "$name file$size.bin differs"
    (cd "$host" && md5sum -c --status file$size.MD5) || fail "$name file$size.MD5 not accepted by md5sum -c"
    [ ! -e "$host/NETRECV.TXT" ] || fail "$name file$size.bin left the spool file"
  done
  get "$address" /sub/nested.dat 1
  [ "$status" = 0 ] && cmp -s "$host/nested.dat" "$work/www/sub/nested.dat" &&
    (cd "$host" && md5sum -c --status nested.MD5) || fail "$name sub/nested.dat: $out"

  get "$address" /missing.bin 1
  [ "$status" = 1 ] || fail "$name missing.bin gave status $status: $out"
  case "$out" in
    *"Error! Requested File NOT FOUND: GET /missing.bin"*"Error number: 505"*) ;;
    *) fail "$name missing.bin reported: $out" ;;
  esac
  [ ! -e "$host/missing.bin" ] || fail "$name missing.bin left a body file"
  [ ! -e "$host/NETRECV.TXT" ] || fail "$name missing.bin left the spool file"

  # Every request form, by address and by host name (a dotted name is looked up as itself).
  for form in $forms; do
    for variant in ip name; do
      get "$address" /file65537.bin 1 "$form" "$variant"
      if [ "$status" = 0 ] && cmp -s "$host/file65537.bin" "$work/www/file65537.bin" &&
         (cd "$host" && md5sum -c --status file65537.MD5); then
        result=ok
      else
        result=FAILED
        fail "$name $form $variant: $(echo "$out" | tr '\r\n' '  ')"
      fi
      table="$table$(printf '\n%-12s %-11s %-5s %s' "$name" "$form" "$variant" "$result")"
    done
  done

  korval_get get --md5 "http://$address/file1048579.bin"
  if [ "$status" = 0 ] && cmp -s "$host/work/file1048579.bin" "$work/www/file1048579.bin" &&
     (cd "$host/work" && md5sum -c --status file1048579.MD5); then
    result=ok
  else
    result=FAILED
    fail "$name korval: $(echo "$out" | tr '\r\n' '  ')"
  fi
  table="$table$(printf '\n%-12s %-11s %-5s %s' "$name" "korval-get" "-" "$result")"
done

printf '%-12s %-11s %-5s %s%s\n' server form via result "$table"
if [ "$failures" -gt 0 ]; then
  echo "peers.sh: $failures failures" >&2
  exit 1
fi
echo "peers.sh: $run downloads from nginx, http.server, Apache, lighttpd and busybox httpd as expected"
