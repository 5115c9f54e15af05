#!/bin/sh
# korval get -c against real servers inside the private network namespace: nginx and Apache
# (ranges, If-Range), lighttpd (ranges, but to HTTP/1.1 requests only) and Python's http.server
# (no ranges): the last two answer the range request with a 200, each behind a relay that drops the first connection part-way through the body. The
# second korval get -c must end the file byte for byte with a sidecar md5sum -c accepts, asking
# only for the rest where the server serves ranges; a file changed on the server in between must
# arrive whole and new. Then korval ended by a signal mid-download, over one connection and
# several: the next korval get -c saves the exact file.
# usage: resume_peers.sh <korval executable> <library> [emulator]
set -eu
korval=$1
library=$2
emulator=${3:-}
sh "$(dirname "$0")/../support/require-programs" resume_peers.sh nginx apache2 lighttpd python3 ip=iproute2 || exit 1
case "$(ip -o link show 2>/dev/null | grep -vc ': lo:' || true)" in
  0) ;;
  *) echo "resume_peers.sh: not inside a loopback-only network namespace; refusing to start servers" >&2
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
# One wineserver of this prefix, started inside the namespace, for the whole run (as peers.sh):
# scripts/test's, or one of this test's own.
if [ -n "$emulator" ] && [ -z "${KORVAL_WINESERVER:-}" ]; then
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if wineserver -p </dev/null >/dev/null 2>&1; then
    own_wineserver=1
    $emulator cmd /c exit </dev/null >/dev/null 2>&1 || true
  fi
fi

mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/temp" "$work/apache" "$work/lighttpd"
size=4194311
for name in nginx apache lighttpd http.server changed; do
  head -c "$size" /dev/urandom > "$work/www/$name.bin"
done
mkdir -p "$work/kill"
head -c 6291469 /dev/urandom > "$work/kill/killed.bin"
# lighttpd names no validator for a file changed within the last second or so: these are older.
touch -d '2026-01-01 00:00:00' "$work/www/"*.bin "$work/kill/killed.bin"
chmod -R a+rX "$work/www" "$work/kill"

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
  server { listen 127.0.27.1:80; root $work/www; }
  server { listen 127.0.27.10:80; root $work/kill; limit_rate 2m; }
}
CONF
cat > "$work/apache/httpd.conf" <<CONF
ServerRoot $work/apache
ServerName resume.korval.test
DefaultRuntimeDir $work/apache
PidFile $work/apache/httpd.pid
ErrorLog $work/apache/error.log
Listen 127.0.27.3:80
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
DocumentRoot $work/www
<Directory $work/www>
  Require all granted
</Directory>
CONF
cat > "$work/lighttpd/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.27.4"
server.port = 80
server.errorlog = "$work/lighttpd/error.log"
server.pid-file = "$work/lighttpd/lighttpd.pid"
server.modules = ()
# Without a type lighttpd treats a file as not cacheable and names no validator for it.
mimetype.assign = ("" => "application/octet-stream")
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids="$pids $!"
python3 -m http.server 80 --bind 127.0.27.2 --directory "$work/www" >/dev/null 2>&1 &
pids="$pids $!"
apache2 -X -f "$work/apache/httpd.conf" -DFOREGROUND &
pids="$pids $!"
lighttpd -D -f "$work/lighttpd/lighttpd.conf" &
pids="$pids $!"
# Each server behind a relay that cuts its first answer after 1.5 MiB; nginx twice, the second
# relay for the file that changes between the calls.
cut=1572864
relays="nginx:127.0.27.1:127.0.28.1 http.server:127.0.27.2:127.0.28.2 apache:127.0.27.3:127.0.28.3 lighttpd:127.0.27.4:127.0.28.4 changed:127.0.27.1:127.0.28.5"
for relay in $relays; do
  rest=${relay#*:}
  python3 "$here/cut_relay.py" "${rest#*:}:80" "${rest%%:*}:80" "$cut" 0 "$work/${relay%%:*}.log" &
  pids="$pids $!"
done
for address in 127.0.27.1 127.0.27.2 127.0.27.3 127.0.27.4 127.0.27.10 127.0.28.1 127.0.28.2 127.0.28.3 127.0.28.4 127.0.28.5; do
  tries=0
  until python3 -c "import socket,sys; socket.create_connection((sys.argv[1], 80), 1).close()" "$address" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then echo "resume_peers.sh: nothing listens on $address" >&2; exit 1; fi
    sleep 0.1
  done
done
# The readiness probes above were connections of their own: the relays count from here.
for relay in $relays; do : > "$work/${relay%%:*}.log"; done
sleep 0.2
for relay in $relays; do : > "$work/${relay%%:*}.log.cut-next"; done

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
case "$library" in
  *.DLL|*.dll) library_name=KORVAL.DLL ;;
  *) library_name=libkorval.so.1 ;;
esac
mkdir -p "$work/bin"
cp "$korval" "$work/bin/"
cp "$library" "$work/bin/$library_name"
kv="$work/bin/$(basename "$korval")"
# Runs korval in the folder $1 (made if missing), the rest its arguments.
korval_in() {
  mkdir -p "$1"
  folder=$1
  shift
  out=$(cd "$folder" && $emulator "$kv" -q "$@" 2>&1) && status=0 || status=$?
}
# The partial file korval get -c left in folder $1, if any.
partial_in() { find "$1" -path '*/.korval-c-*/R*.PRT' 2>/dev/null | head -n 1; }
record_in() { find "$1" -path '*/.korval-c-*/R*.REC' 2>/dev/null | head -n 1; }
# The relay log's line for connection $2 (the answer's bytes and status line).
relay_line() { sed -n "$2p" "$work/$1.log"; }

table=
for name in nginx http.server apache lighttpd changed; do
  case $name in
    nginx) relay=127.0.28.1; want=206 ;;
    http.server) relay=127.0.28.2; want=200 ;;
    apache) relay=127.0.28.3; want=206 ;;
    # lighttpd serves ranges to HTTP/1.1 requests only: to the library's HTTP/1.0 request it
    # sends the whole file, which replaces the partial.
    lighttpd) relay=127.0.28.4; want=200 ;;
    changed) relay=127.0.28.5; want=200 ;;
  esac
  dir=$work/get-$name
  korval_in "$dir" get -c --md5 "http://$relay/$name.bin"
  [ "$status" = 1 ] || fail "$name: the cut download gave status $status: $out"
  [ ! -e "$dir/$name.bin" ] || fail "$name: a cut download left $name.bin"
  partial=$(partial_in "$dir")
  record=$(record_in "$dir")
  kept=0
  if [ -n "$partial" ] && [ -n "$record" ]; then
    kept=$(wc -c < "$partial")
    head -c "$kept" "$work/www/$name.bin" | cmp -s - "$partial" || fail "$name: the partial is not the file's start"
    grep -q "^length $size\$" "$record" || fail "$name: the record: $(cat "$record")"
  else
    fail "$name: no partial and record kept: $(find "$dir" | tr '\n' ' ')"
  fi
  if [ "$name" = changed ]; then
    # The file changes on the server: a new ETag and date, so If-Range gives the whole new one.
    head -c 3000017 /dev/urandom > "$work/www/changed.bin.new"
    touch -d '2030-01-01 00:00:00' "$work/www/changed.bin.new"
    mv "$work/www/changed.bin.new" "$work/www/changed.bin"
    chmod a+r "$work/www/changed.bin"
  fi
  korval_in "$dir" get -c --md5 "http://$relay/$name.bin"
  second=$(relay_line "$name" 2)
  if [ "$status" = 0 ] && cmp -s "$dir/$name.bin" "$work/www/$name.bin" &&
     (cd "$dir" && md5sum -c --status "$name.MD5"); then
    result=ok
  else
    result=FAILED
    fail "$name: the continued download: status $status: $(echo "$out" | tr '\r\n' '  ')"
  fi
  case "$second" in
    *" HTTP/1."?" $want "*) ;;
    *) result=FAILED; fail "$name: the second answer was not a $want: $second" ;;
  esac
  # Where ranges are served the second answer is the rest only (its head aside): what the
  # partial kept plus that is the file's size. (The relay passed more in the first: a reset
  # drops what was still on its way.)
  total=$(( $(relay_line "$name" 1 | cut -d' ' -f2) + $(echo "$second" | cut -d' ' -f2) ))
  if [ "$want" = 206 ] && [ $((kept + $(echo "$second" | cut -d' ' -f2))) -gt $((size + 1000)) ]; then
    result=FAILED
    fail "$name: the second answer was $second for $((size - kept)) bytes left"
  fi
  [ -z "$(find "$dir" -name '.korval-c-*')" ] || fail "$name: the working folder stayed after the file was saved"
  table="$table$(printf '\n%-12s %-8s %-10s %-4s %s' "$name" "$kept" "$total" "$want" "$result")"
done

# Several at once (-j): each URL continues in a folder of its own.
dir=$work/get-jobs
: > "$work/nginx.log.cut-next"
: > "$work/apache.log.cut-next"
korval_in "$dir" get -c --md5 -j 2 http://127.0.28.1/nginx.bin http://127.0.28.3/apache.bin
[ "$status" = 1 ] || fail "-j: the cut downloads gave status $status: $out"
[ "$(find "$dir" -path '*/.korval-c-*/R*.PRT' | wc -l)" = 2 ] || fail "-j: not two partials kept: $(find "$dir" | tr '\n' ' ')"
korval_in "$dir" get -c --md5 -j 2 http://127.0.28.1/nginx.bin http://127.0.28.3/apache.bin
if [ "$status" = 0 ] && cmp -s "$dir/nginx.bin" "$work/www/nginx.bin" && cmp -s "$dir/apache.bin" "$work/www/apache.bin" &&
   (cd "$dir" && md5sum -c --status nginx.MD5 apache.MD5) && [ -z "$(find "$dir" -name '.korval-c-*')" ]; then
  result=ok
else
  result=FAILED
  fail "-j: the continued downloads: status $status: $(echo "$out" | tr '\r\n' '  ')"
fi
case "$(tail -n 1 "$work/nginx.log")$(tail -n 1 "$work/apache.log")" in
  *" 206 "*" 206 "*) ;;
  *) result=FAILED; fail "-j: the second answers: $(tail -n 1 "$work/nginx.log") / $(tail -n 1 "$work/apache.log")" ;;
esac
table="$table$(printf '\n%-12s %-8s %-10s %-4s %s' "-j 2" "-" "-" "206" "$result")"

# korval ended mid-download (SIGKILL, SIGTERM, SIGHUP) at several moments, over one connection
# and over four, with and without a sidecar, then korval get -c again (now and then with the
# other number of connections): every run ends with the exact file (and a sidecar that vouches
# for it) or with a failure that says so, never with another file reported as saved.
kills=0
wrong=0
row=0
kill_table=
for signal in KILL TERM HUP; do
  for connections in 1 4; do
    # Two rows each: the sidecar kinds and the moments by turns; the second row continues with
    # the other number of connections.
    for turn in 1 2; do
      row=$((row + 1))
      case $((row % 3)) in 0) sidecar= ;; 1) sidecar=--md5 ;; *) sidecar=--sha256 ;; esac
      # Within the transfer: 6 MiB at 2 MiB/s a connection.
      case $((row % 4)) in 0) delay=0.05 ;; 1) delay=0.3 ;; 2) delay=0.6 ;; *) delay=1.2 ;; esac
      [ "$connections" = 1 ] || delay=$(echo "$delay" | awk '{ printf "%.2f", $1 / 3 }')
      again=$connections
      [ "$turn" = 1 ] || again=$((5 - connections))
      dir=$work/get-killed-$row
      mkdir -p "$dir"
      (cd "$dir" && exec $emulator "$kv" -q get -c -x "$connections" $sidecar http://127.0.27.10/killed.bin) >/dev/null 2>&1 &
      victim=$!
      tries=0
      until [ -n "$(record_in "$dir")" ] || [ -e "$dir/killed.bin" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ]; then fail "killed $row: no record within 30 s"; break; fi
        sleep 0.1
      done
      sleep "$delay"
      kill -s "$signal" "$victim" 2>/dev/null || true
      wait "$victim" 2>/dev/null || true
      [ -n "$emulator" ] && sleep 0.5
      kills=$((kills + 1))
      partial=$(partial_in "$dir")
      left=$( [ -n "$partial" ] && echo partial || echo none)
      if [ -e "$dir/killed.bin" ] && ! cmp -s "$dir/killed.bin" "$work/kill/killed.bin"; then
        wrong=$((wrong + 1))
        fail "killed $row: the killed run left another killed.bin in place"
      fi
      korval_in "$dir" get -c -x "$again" $sidecar http://127.0.27.10/killed.bin
      result=ok
      if [ "$status" = 0 ]; then
        if ! cmp -s "$dir/killed.bin" "$work/kill/killed.bin"; then
          wrong=$((wrong + 1))
          result=WRONG
          fail "killed $row ($signal, -x $connections, then -x $again $sidecar): saved another file: $(echo "$out" | tr '\r\n' '  ')"
        fi
        case "$sidecar" in
          --md5) (cd "$dir" && md5sum -c --status killed.MD5) || { result=WRONG; fail "killed $row: the MD5 sidecar"; } ;;
          --sha256) (cd "$dir" && sha256sum -c --status killed.bin.sha256) || { result=WRONG; fail "killed $row: the SHA-256 sidecar"; } ;;
        esac
        [ -z "$(find "$dir" -name '.korval-c-*')" ] || fail "killed $row: the working folder stayed after the file was saved"
      else
        # A failure is no wrong file, but here the server is the same throughout: it must say
        # why, and should not happen at all.
        result=FAILED
        fail "killed $row ($signal, -x $connections, then -x $again): the continued download: status $status: $(echo "$out" | tr '\r\n' '  ')"
      fi
      kill_table="$kill_table$(printf '\n%-4s %-5s %-3s %-3s %-9s %-6s %-8s %s' "$row" "$signal" "$connections" "$again" "${sidecar:--}" "$delay" "$left" "$result")"
      rm -rf "$dir"
    done
  done
done
printf '%-4s %-5s %-3s %-3s %-9s %-6s %-8s %s%s\n' row kill -x -x sidecar after left result "$kill_table"
echo "killed and continued: $kills runs, wrong files: $wrong"

printf '%-12s %-8s %-10s %-4s %s%s\n' server kept received want result "$table"
if [ "$failures" -gt 0 ]; then
  echo "resume_peers.sh: $failures failures" >&2
  exit 1
fi
echo "resume_peers.sh: every cut download continued as its server allows"
