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
# usage: tls.sh <tls_client executable> [emulator]
set -eu
[ "${KORVAL_IN_MOUNTNS:-}" = 1 ] || { echo "tls.sh: run it through tests/support/mountns-run" >&2; exit 1; }
driver=$1
emulator=${2:-}
case "$(ip -o link show 2>/dev/null | grep -vc ': lo:' || true)" in
  0) ;;
  *) echo "tls.sh: not inside a loopback-only network namespace; refusing to start servers" >&2
     exit 1 ;;
esac

work=$(mktemp -d)
pids=
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount /etc/hosts 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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
HOSTS
mount --bind "$work/hosts" /etc/hosts

# --- servers --------------------------------------------------------------------------------
mkdir -p "$work/nginx/logs" "$work/nginx/temp" "$work/www"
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
  server 127.0.0.1 good.pem good.key
  server 127.0.6.2 wrongname.pem wrongname.key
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
for address in 127.0.0.1 127.0.6.2 127.0.6.9 127.0.6.10 127.0.6.11; do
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

# A handshake that stalls: the receive time-out, then the connect time-out alone.
for limits in "5000 400" "400 0"; do
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  run "$(pem ca.pem)" verify stall.test $limits
  took=$((($(date +%s%N) - start) / 1000000))
  case "$status:$out" in
    1:*"Error! Secure connection failed: no answer from the server in time"*) ;;
    *) fail "stalled handshake ($limits): $out" ;;
  esac
  [ "$took" -lt 4000 ] || fail "stalled handshake ($limits) took $took ms"
done

if [ "$failures" -gt 0 ]; then
  echo "tls.sh: $failures failures" >&2
  exit 1
fi
echo "tls.sh: every certificate accepted or refused as expected; protocols:$protocols"
