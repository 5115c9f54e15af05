#!/bin/sh
# TLS against real servers with certificates this script makes with the openssl command: a test
# CA and an intermediate of it, a second CA nobody trusts, and servers (nginx inside the private
# network namespace) presenting a good certificate, one for another name, an expired one, one not
# yet valid, a self-signed one, one of the untrusted CA, one of the intermediate with and without
# its chain, and a server that speaks TLS 1.0 and 1.1 only. The names resolve through a hosts
# file of this script's own, bound over /etc/hosts in a private mount namespace. Every good
# server is accepted, every bad one refused with its reason; a handshake that stalls runs into
# the time-outs.
# Runs inside tests/support/mountns-run (itself inside the network namespace).
# korval fetches over https too, and follows a redirection from http to https (never back).
# usage: tls.sh <tls_client executable> <korval executable> <library> [emulator]
set -eu
[ "${KORVAL_IN_MOUNTNS:-}" = 1 ] || { echo "tls.sh: run it through tests/support/mountns-run" >&2; exit 1; }
driver=$1
korval=$2
library=$3
emulator=${4:-}
sh "$(dirname "$0")/../support/require-programs" tls.sh nginx openssl python3 ip=iproute2 || exit 1
case "$(ip -o link show 2>/dev/null | grep -vc ': lo:' || true)" in
  0) ;;
  *) echo "tls.sh: not inside a loopback-only network namespace; refusing to start servers" >&2
     exit 1 ;;
esac

work=$(mktemp -d)
pids=
cleanup() {
  if [ -n "$emulator" ]; then wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; fi
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount /etc/hosts 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Wine gets a prefix and a wineserver of this script's own, started inside this mount namespace
# and ended with it: a Windows program here must never share a server with those outside, which
# would see other files (/etc/hosts) or start a second server on their prefix.
if [ -n "$emulator" ]; then
  export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
  wineboot -i >/dev/null 2>&1
fi

# --- certificates ---------------------------------------------------------------------------
pki=$work/pki
sh "$(dirname "$0")/../support/make-test-pki" "$pki"

# --- names ----------------------------------------------------------------------------------
cat > "$work/hosts" <<HOSTS
127.0.0.1 localhost korval.test
127.0.6.2 wrong.test
127.0.6.3 expired.test
127.0.6.4 selfsigned.test
127.0.6.5 untrusted.test
127.0.6.6 chain.test
127.0.6.7 nochain.test
127.0.6.8 notyet.test
127.0.6.9 old.test
127.0.6.10 stall.test
127.0.6.11 plain.test
127.0.6.12 script.test
::1 v6only.test
HOSTS
mount --bind "$work/hosts" /etc/hosts

# --- servers --------------------------------------------------------------------------------
mkdir -p "$work/nginx/logs" "$work/nginx/temp" "$work/www"
sizes="0 1 1460 4000 65537 1048579 10485767"
for size in $sizes; do
  head -c "$size" /dev/urandom > "$work/www/file$size.bin"
done
user_line=
[ "$(id -u)" = 0 ] && user_line="user root;"
server() { # address, certificate file, key file, extra lines
  printf '  server { listen %s:443 ssl; ssl_certificate %s; ssl_certificate_key %s; %s }\n' \
    "$1" "$pki/$2" "$pki/$3" "${4:-ssl_protocols TLSv1.2 TLSv1.3;}"
}
{
  cat <<CONF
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
  root $work/www;
CONF
  server 127.0.0.1 good.pem good.key "ssl_protocols TLSv1.2 TLSv1.3; location = /forbidden.bin { return 403; } location = /down.bin { return 302 http://korval.test/file4000.bin; } location = /port.txt { return 200 \"\$server_port \$http_host\"; }"
  # The same site on another port: /port.txt tells which port answered and what Host said.
  printf '  server { listen 127.0.0.1:8443 ssl; ssl_certificate %s; ssl_certificate_key %s; location = /port.txt { return 200 "$server_port $http_host"; } }\n' "$pki/good.pem" "$pki/good.key"
  # Plain HTTP that sends everything to https.
  printf '  server { listen 127.0.0.1:80; listen [::1]:80; location / { return 301 https://korval.test$request_uri; } }\n'
  server 127.0.6.2 wrongname.pem wrongname.key
  # The good certificate on IPv6 loopback too: it names ::1 by an IP entry, not v6only.test.
  server '[::1]' good.pem good.key "ssl_protocols TLSv1.2 TLSv1.3; location = /port.txt { return 200 \"\$server_port \$http_host\"; }"
  server 127.0.6.3 expired.pem expired.key
  server 127.0.6.4 selfsigned.pem selfsigned.key
  server 127.0.6.5 untrusted-full.pem untrusted.key
  server 127.0.6.6 chain-full.pem chain.key
  server 127.0.6.7 chain.pem chain.key
  server 127.0.6.8 notyet.pem notyet.key
  # TLS 1.0 and 1.1 only; OpenSSL 3 offers them at security level 0 alone.
  server 127.0.6.9 old.pem old.key "ssl_protocols TLSv1 TLSv1.1; ssl_ciphers DEFAULT:@SECLEVEL=0;"
  echo "}"
} > "$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids="$pids $!"
# A server that takes the connection and never says a word; one that answers in plain HTTP.
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.6.10", 443)); s.listen(8)
held = []
while True:
    held.append(s.accept()[0])
' &
pids="$pids $!"
python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.6.11", 443)); s.listen(8)
while True:
    c = s.accept()[0]
    try:
        c.recv(4096)
        c.sendall(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
    finally:
        c.close()
' &
pids="$pids $!"
# Answers that end in every way there is, with and without the close alert.
python3 "$(dirname "$0")/tls_server.py" 127.0.6.12 "$pki/script.pem" "$pki/script.key" &
pids="$pids $!"
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) % 251 for i in range(100000)))' > "$work/script-body.bin"
for address in 127.0.0.1 127.0.6.2 127.0.6.9 127.0.6.10 127.0.6.11 127.0.6.12; do
  tries=0
  until python3 -c "import socket,sys; socket.create_connection((sys.argv[1], 443), 1).close()" "$address" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then echo "tls.sh: no server on $address" >&2; cat "$work/nginx/logs/error.log" >&2; exit 1; fi
    sleep 0.1
  done
done

# --- cases ----------------------------------------------------------------------------------
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
# The PEM file's path as the driver takes it: under Wine through the Z: drive.
pem() {
  if [ -n "$emulator" ]; then printf 'Z:%s' "$pki/$1" | tr / '\\'; else printf '%s' "$pki/$1"; fi
}
run() {
  out=$($emulator "$driver" "$@" 2>&1) && status=0 || status=$?
}
protocols=
# $1 roots, $2 host, $3 expected: "ok" or the reason the report must hold
expect() {
  run "$(pem "$1")" verify "$2"
  if [ "$3" = ok ]; then
    [ "$status" = 0 ] || { fail "$2 with $1: $out"; return; }
    protocols="$protocols $(printf '%s\n' "$out" | sed -n 's/^result 1 protocol //p')"
  else
    [ "$status" = 1 ] || { fail "$2 with $1 gave status $status: $out"; return; }
    case "$out" in
      *"Error! Secure connection failed: $3"*"Error number: 514"*) ;;
      *) fail "$2 with $1: expected \"$3\", got: $out" ;;
    esac
  fi
  reason=$(printf '%s\n' "$out" | tr -d '\r' | sed -n 's/^Error! Secure connection failed: //p')
  printf '%-16s %-11s %s\n' "$2" "$1" "${reason:-accepted ($(printf '%s\n' "$out" | sed -n 's/^result 1 protocol //p'))}"
}

expect ca.pem korval.test ok
expect ca.pem localhost ok
expect ca.pem 127.0.0.1 ok
expect ca.pem chain.test ok
expect bundle.pem korval.test ok
expect ca.pem wrong.test "certificate name does not match wrong.test"
expect ca.pem 127.0.6.2 "certificate name does not match 127.0.6.2"
expect ca.pem ::1 ok
expect ca.pem v6only.test "certificate name does not match v6only.test"
expect ca.pem expired.test "certificate expired"
expect ca.pem notyet.test "certificate not yet valid"
expect ca.pem selfsigned.test "certificate not trusted"
expect ca.pem untrusted.test "certificate not trusted"
expect ca.pem nochain.test "certificate not trusted"
expect ca.pem old.test "no common protocol"
expect ca.pem plain.test "handshake failed"
# The system's roots know nothing of the test CA.
run - verify korval.test
case "$status:$out" in
  1:*"Error! Secure connection failed: certificate not trusted"*) ;;
  *) fail "korval.test with the system's roots: $out" ;;
esac

# Trust files that cannot serve are refused.
for file in missing.pem empty.pem; do
  run "$(pem "$file")" verify korval.test
  [ "$status" = 3 ] || fail "$file was taken as trusted certificates: $out"
done

# A handshake that stalls: the receive time-out, then the connect time-out alone. The call
# itself must end within 600 ms of its limit; the whole process is only held to a bound that
# catches a hang, since a program's start under Wine in a new prefix can take seconds.
for limits in "5000 400" "400 0"; do
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  run "$(pem ca.pem)" verify stall.test $limits
  took=$((($(date +%s%N) - start) / 1000000))
  case "$status:$out" in
    1:*"Error! Secure connection failed: no answer from the server in time"*) ;;
    *) fail "stalled handshake ($limits): $out" ;;
  esac
  call=$(printf '%s\n' "$out" | tr -d '\r' | sed -n 's/^call \([0-9]*\) ms$/\1/p')
  echo "stalled handshake ($limits): the call took ${call:-?} ms, the process $took ms"
  [ -n "$call" ] && [ "$call" -ge 400 ] && [ "$call" -le 1000 ] ||
    fail "stalled handshake ($limits): the call took ${call:-?} ms (limit 400)"
  [ "$took" -lt 30000 ] || fail "stalled handshake ($limits) took $took ms"
done

# --- downloads ------------------------------------------------------------------------------
# A folder for the files of one download, named for the driver as it takes it.
run_in=0
host_folder() {
  run_in=$((run_in + 1))
  folder=$work/host$run_in
  mkdir -p "$folder"
  if [ -n "$emulator" ]; then folder_arg=$(printf 'Z:%s' "$folder" | tr / '\\'); else folder_arg=$folder; fi
}
# $1 host, $2 path, $3 sidecar flag, further: time-outs
get() {
  host_folder
  out=$(KORVAL_TEST_HOST_DIR=$folder_arg $emulator "$driver" "$(pem ca.pem)" get "$@" 2>&1) && status=0 || status=$?
}
# An older body and sidecar, which a failed download must leave as they are.
older() {
  printf 'older body' > "$folder/$1.bin"
  printf 'older sidecar' > "$folder/$1.MD5"
}
older_intact() { # $1 name, $2 what the case is about
  [ "$(cat "$folder/$1.bin" 2>/dev/null)" = "older body" ] || fail "$2: the older body changed"
  [ "$(cat "$folder/$1.MD5" 2>/dev/null)" = "older sidecar" ] || fail "$2: the older sidecar changed"
  for name in NETRECV.TMP NETMD5.TMP NETRECV.MD5.TMP; do
    [ ! -e "$folder/$name" ] || fail "$2: $name was left"
  done
}
# A failure: $1 host, $2 path, $3 the report it must hold, $4 spool kept (1) or not (0), further:
# time-outs. The older files of the body's name must survive it.
refused() {
  host=$1 path=$2 report=$3 spool=$4
  shift 4
  name=$(basename "$path" .bin)
  host_folder
  older "$name"
  out=$(KORVAL_TEST_HOST_DIR=$folder_arg $emulator "$driver" "$(pem ca.pem)" get "$host" "$path" 1 "$@" 2>&1) && status=0 || status=$?
  [ "$status" = 1 ] || { fail "$host$path gave status $status: $out"; return; }
  case "$out" in
    *"$report"*) ;;
    *) fail "$host$path: expected \"$report\", got: $out" ;;
  esac
  older_intact "$name" "$host$path"
  if [ "$spool" = 1 ]; then
    [ -e "$folder/NETRECV.TXT" ] || fail "$host$path: the spool file is gone"
  else
    [ ! -e "$folder/NETRECV.TXT" ] || fail "$host$path: the spool file was left"
  fi
  printf '%-34s %s\n' "$host$path" "$(printf '%s\n' "$out" | tr -d '\r' | grep -v '^call ' | sed -n 2p)"
}

for size in $sizes; do
  get korval.test "/file$size.bin" 1
  [ "$status" = 0 ] || { fail "file$size.bin: $out"; continue; }
  cmp -s "$folder/file$size.bin" "$work/www/file$size.bin" || fail "file$size.bin differs"
  (cd "$folder" && md5sum -c --status "file$size.MD5") || fail "file$size.MD5 not accepted by md5sum -c"
  [ ! -e "$folder/NETRECV.TXT" ] || fail "file$size.bin left the spool file"
done
get 127.0.0.1 /file65537.bin 0
[ "$status" = 0 ] && cmp -s "$folder/file65537.bin" "$work/www/file65537.bin" || fail "by address: $out"
# Ends without the close alert: whole only with a Content-Length met.
for path in /nolength.bin /length-cut-met.bin; do
  get script.test "$path" 1
  name=$(basename "$path" .bin)
  [ "$status" = 0 ] && cmp -s "$folder/$name.bin" "$work/script-body.bin" &&
    (cd "$folder" && md5sum -c --status "$name.MD5") || fail "script.test$path: $out"
done
refused korval.test /missing.bin "Error! Requested File NOT FOUND: GET /missing.bin" 0
refused korval.test /forbidden.bin "Error! Server answered: HTTP/1.1 403 Forbidden" 0
refused script.test /status500.bin "Error! Server answered: HTTP/1.0 500 Internal Server Error" 0
refused script.test /nolength-cut.bin "Socket Error" 1
refused script.test /length-cut-short.bin "Socket Error" 1
refused script.test /length-alert-short.bin "Error! Extracted File does not match download size..." 0
refused script.test /reset.bin "Socket Error" 1
refused script.test /stall.bin "Socket Error" 1 5000 500
refused wrong.test /file1.bin "Error! Secure connection failed: certificate name does not match wrong.test" 0
refused old.test /file1.bin "Error! Secure connection failed: no common protocol" 0
# The spool file after a cut holds every byte received, head and body in order.
refused script.test /length-cut-short.bin "Socket Error" 1
head -c 50000 "$work/script-body.bin" > "$work/half.bin"
tail -c 50000 "$folder/NETRECV.TXT" | cmp -s - "$work/half.bin" || fail "the spool file of a cut body does not end in the body received"
head -n 1 "$folder/NETRECV.TXT" | grep -q '^HTTP/1.0 200 OK' || fail "the spool file of a cut body does not start with the head"

# Cancels: during the body (from the progress callback), and during a handshake that waits.
KORVAL_TEST_CANCEL_AT=20000 refused script.test /stall.bin "Download cancelled" 0 20000 20000
KORVAL_TEST_CANCEL_AT=200000 refused korval.test /file10485767.bin "Download cancelled" 0
# The cancel comes 300 ms into the call and must end it within 400 ms.
KORVAL_TEST_CANCEL_MS=300 refused stall.test /file1.bin "Download cancelled" 0 20000 20000
call=$(printf '%s\n' "$out" | tr -d '\r' | sed -n 's/^call \([0-9]*\) ms$/\1/p')
echo "a cancel 300 ms into a stalled handshake: the call took ${call:-?} ms"
[ -n "$call" ] && [ "$call" -le 700 ] || fail "a cancel during the handshake: the call took ${call:-?} ms"
refused stall.test /file1.bin "Error! Secure connection failed: no answer from the server in time" 0 400 20000

# Many downloads of every kind leave no descriptor or handle open.
out=$($emulator "$driver" "$(pem ca.pem)" mixed 300 korval.test/file1460.bin korval.test/missing.bin \
  wrong.test/file1.bin script.test/length-cut-short.bin script.test/nolength.bin 2>&1) ||
  fail "300 mixed downloads: $out"
echo "$out"

# Eight sessions on eight threads at once, over TLS: each download gives what it gives alone
# through the legacy export (result, log, body, protocol), its callback on its own thread.
host_folder
out=$(KORVAL_TEST_HOST_DIR=$folder_arg $emulator "$driver" "$(pem ca.pem)" sessions 8 \
  korval.test/file1460.bin korval.test/file1048579.bin korval.test/missing.bin \
  wrong.test/file1.bin script.test/length-cut-short.bin korval.test/file1.bin 2>&1) ||
  fail "8 sessions at once over TLS: $out"
echo "$out"

# --- korval ---------------------------------------------------------------------------------
case "$library" in
  *.DLL|*.dll) library_name=KORVAL.DLL ;;
  *) library_name=libkorval.so.1 ;;
esac
korval_run() {
  host_folder
  mkdir -p "$folder/bin" "$folder/work"
  cp "$korval" "$folder/bin/"
  cp "$library" "$folder/bin/$library_name"
  out=$(cd "$folder/work" && $emulator "$folder/bin/$(basename "$korval")" -q "$@" 2>&1) && status=0 || status=$?
}
korval_run get --md5 --cacert "$(pem ca.pem)" https://korval.test/file1048579.bin
[ "$status" = 0 ] && cmp -s "$folder/work/file1048579.bin" "$work/www/file1048579.bin" &&
  (cd "$folder/work" && md5sum -c --status file1048579.MD5) || fail "korval get https: $out"
korval_run get --cacert "$(pem ca.pem)" http://korval.test/file65537.bin
[ "$status" = 0 ] && cmp -s "$folder/work/file65537.bin" "$work/www/file65537.bin" ||
  fail "korval get http redirected to https: $out"
korval_run get --cacert "$(pem ca.pem)" https://korval.test/down.bin
case "$status:$out" in
  1:*"never followed"*) ;;
  *) fail "korval followed https down to http: $status $out" ;;
esac
[ ! -e "$folder/work/down.bin" ] && [ ! -e "$folder/work/file4000.bin" ] || fail "korval saved a file from http after https"
korval_run get https://korval.test/file1.bin
case "$status:$out" in
  1:*"certificate not trusted"*) ;;
  *) fail "korval get https with the system's roots: $status $out" ;;
esac
korval_run check --cacert "$(pem ca.pem)" https://korval.test
[ "$status" = 0 ] || fail "korval check https: $out"
korval_run check --cacert "$(pem ca.pem)" https://wrong.test
case "$status:$out" in
  1:*"certificate name does not match wrong.test"*) ;;
  *) fail "korval check https of the wrong name: $status $out" ;;
esac
korval_run get --cacert "$(pem empty.pem)" https://korval.test/file1.bin
[ "$status" = 2 ] || fail "korval took a --cacert file without certificates: $status $out"

# Ports over https: the URL's port or --port is the one reached, and Host carries it unless it
# is 443. Nothing listens on 8444; port 80 speaks plain HTTP.
korval_port() { # $1 URL of /port.txt, $2 what the server must have seen
  korval_run get --cacert "$(pem ca.pem)" "$1"
  [ "$status" = 0 ] && [ "$(cat "$folder/work/port.txt" 2>/dev/null)" = "$2" ] ||
    fail "korval get $1: $status $out; the server saw: $(cat "$folder/work/port.txt" 2>/dev/null)"
}
korval_port https://korval.test:8443/port.txt "8443 korval.test:8443"
korval_port https://korval.test/port.txt "443 korval.test"
korval_port https://korval.test:443/port.txt "443 korval.test"
# IPv6: the address in brackets in the URL and in Host, checked against the certificate's ::1.
korval_port "https://[::1]/port.txt" "443 [::1]"
korval_port "https://[::1]:443/port.txt" "443 [::1]"
# A name with an IPv6 address only: check says which address answered; -4 finds none.
korval_run check v6only.test
[ "$status:$out" = "0:v6only.test: port 80 answers at ::1" ] || fail "korval check v6only.test: $status $out"
korval_run check -6 "[::1]"
[ "$status:$out" = "0:::1: port 80 answers" ] || fail "korval check -6 [::1]: $status $out"
korval_run check -4 v6only.test
case "$status:$out" in
  1:*"v6only.test: has no address of the family asked for"*"(IPv4 asked for; it has IPv6 only)"*"Error number: 521"*) ;;
  *) fail "korval check -4 v6only.test: $status $out" ;;
esac
korval_run get --cacert "$(pem ca.pem)" https://korval.test:80/port.txt
case "$status:$out" in
  1:*"Secure connection failed: handshake failed"*) ;;
  *) fail "korval get https://korval.test:80 (plain HTTP there): $status $out" ;;
esac
# $1 expected status, $2 what the output must hold, further: check's arguments
korval_check() {
  want_status=$1 want=$2
  shift 2
  korval_run check --cacert "$(pem ca.pem)" "$@"
  case "$status:$out" in
    "$want_status":*"$want"*) ;;
    *) fail "korval check $*: expected $want_status \"$want\", got $status $out" ;;
  esac
}
korval_check 0 "korval.test: port 8443 answers at 127.0.0.1 with a verified TLS handshake" https://korval.test:8443
korval_check 0 "korval.test: port 8443 answers at 127.0.0.1 with a verified TLS handshake" --port 8443 https://korval.test
korval_check 0 "korval.test: port 443 answers at 127.0.0.1 with a verified TLS handshake" https://korval.test:443/
korval_check 1 "korval.test: port 8444 does not answer" https://korval.test:8444
korval_check 1 "korval.test: port 80 answers, but the secure connection failed" https://korval.test:80
korval_check 1 "korval.test: port 80 answers, but the secure connection failed" --port 80 https://korval.test
korval_check 0 "korval.test: port 8443 answers" http://korval.test:8443

# --ip is for http only: with an https URL it is refused before anything is sent (korval.test
# is 127.0.0.1; the address given is another server's), and a redirection from http to https on
# the same host is not followed.
korval_run get --ip 127.0.6.2 --cacert "$(pem ca.pem)" https://korval.test/file1.bin
case "$status:$out" in
  2:*"--ip works over http only"*) ;;
  *) fail "korval get --ip over https: $status $out" ;;
esac
[ ! -e "$folder/work/file1.bin" ] || fail "korval get --ip over https saved a file"
korval_run get --ip 127.0.0.1 --cacert "$(pem ca.pem)" http://korval.test/file65537.bin
case "$status:$out" in
  1:*"redirected to https://korval.test/file65537.bin, which korval cannot follow: --ip works over http only"*) ;;
  *) fail "korval get --ip, redirected to https: $status $out" ;;
esac
[ ! -e "$folder/work/file65537.bin" ] || fail "korval get --ip, redirected to https, saved a file"

# korval get -c over TLS: a relay drops the first connection part-way through the body (the TLS
# session ends without its close alert), and the next run asks for the rest over TLS.
python3 "$(dirname "$0")/cut_relay.py" 127.0.0.1:4443 127.0.0.1:443 524288 0 "$work/relay.log" &
pids="$pids $!"
tries=0
until python3 -c "import socket; socket.create_connection(('127.0.0.1', 4443), 1).close()" 2>/dev/null; do
  tries=$((tries + 1)); [ "$tries" -gt 100 ] && break; sleep 0.1
done
sleep 0.2
: > "$work/relay.log"
: > "$work/relay.log.cut-next"
host_folder
resume_folder=$folder
mkdir -p "$resume_folder/bin" "$resume_folder/work"
cp "$korval" "$resume_folder/bin/"
cp "$library" "$resume_folder/bin/$library_name"
resume_get() {
  out=$(cd "$resume_folder/work" && $emulator "$resume_folder/bin/$(basename "$korval")" -q get -c --md5 \
    --cacert "$(pem ca.pem)" https://korval.test:4443/file1048579.bin 2>&1) && status=0 || status=$?
}
resume_get
[ "$status" = 1 ] || fail "korval get -c https, cut: status $status: $out"
partial=$(find "$resume_folder/work" -path '*/.korval-c-*/R*.PRT' | head -n 1)
[ -n "$partial" ] || fail "korval get -c https kept no partial"
kept=$( [ -n "$partial" ] && wc -c < "$partial" || echo 0)
resume_get
[ "$status" = 0 ] && cmp -s "$resume_folder/work/file1048579.bin" "$work/www/file1048579.bin" &&
  (cd "$resume_folder/work" && md5sum -c --status file1048579.MD5) || fail "korval get -c https, continued: $status $out"
# The relay sees only records: the second answer must be the rest (and the records' own bytes
# and the handshake, well under 64 KiB here), not the whole file again.
second=$(sed -n 2p "$work/relay.log" | cut -d' ' -f2)
[ -n "$second" ] && [ "$second" -lt $((1048579 - kept + 65536)) ] ||
  fail "korval get -c https: the second answer brought ${second:-?} bytes for $((1048579 - kept)) left"

if [ "$failures" -gt 0 ]; then
  echo "tls.sh: $failures failures" >&2
  exit 1
fi
echo "tls.sh: every certificate accepted or refused as expected; protocols:$protocols"
