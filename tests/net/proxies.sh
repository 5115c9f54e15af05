#!/bin/sh
# Proxies as real peers, inside the private network and mount namespaces: squid without
# authentication, squid with Basic authentication (basic_ncsa_auth over a password file made
# here), and tinyproxy, each with a configuration file of this folder's own and its files in a
# folder of this run; nginx is the origin, over http and https (the test CA's certificate for
# korval.test). korval downloads through each, plain and over https, byte for byte with its
# sidecars, from the option and from the environment as curl reads it; a proxy that asks for
# credentials, one that is down, a CONNECT the proxy refuses, the no-proxy lists, and under Wine
# the user's system setting written into the prefix's registry. No credential may appear in
# anything korval prints. Then a name whose first address is black-holed (a listener with a full
# accept queue) and whose second answers: connected within 250 ms and the connection's own time.
# Runs inside tests/support/mountns-run (itself inside the network namespace).
# usage: proxies.sh <korval executable> <library> [emulator]
set -eu
[ "${KORVAL_IN_MOUNTNS:-}" = 1 ] || { echo "proxies.sh: run it through tests/support/mountns-run" >&2; exit 1; }
korval=$1
library=$2
emulator=${3:-}
sh "$(dirname "$0")/../support/require-programs" proxies.sh nginx squid /usr/lib/squid/basic_ncsa_auth=squid tinyproxy openssl python3 ip=iproute2 || exit 1
case "$(ip -o link show 2>/dev/null | grep -vc ': lo:' || true)" in
  0) ;;
  *) echo "proxies.sh: not inside a loopback-only network namespace; refusing to start servers" >&2
     exit 1 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
chmod 755 "$work"
pids=
cleanup() {
  if [ -n "$emulator" ]; then wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; fi
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount /etc/hosts 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if [ -n "$emulator" ]; then
  export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
  wineboot -i >/dev/null 2>&1
fi
# Nothing of the caller's environment names a proxy for these runs but what each case sets.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

sh "$here/../support/make-test-pki" "$work/pki" >/dev/null

cat > "$work/hosts" <<HOSTS
127.0.0.1 localhost korval.test alias.test
127.0.8.2 squid.test
127.0.8.20 holed.test
127.0.8.21 holed.test
::1 dual.test
::1 six.test
127.0.8.21 dual.test
127.0.8.20 dead.test
127.0.8.22 dead.test
HOSTS
mount --bind "$work/hosts" /etc/hosts

# --- the origin -----------------------------------------------------------------------------
mkdir -p "$work/nginx/logs" "$work/nginx/temp" "$work/www"
sizes="0 1460 1048579"
for size in $sizes; do head -c "$size" /dev/urandom > "$work/www/file$size.bin"; done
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
  root $work/www;
  server { listen 127.0.0.1:80; listen 127.0.8.21:80; listen [::1]:8080; location = /host.txt { return 200 "\$request_uri \$http_host"; } }
  server { listen 127.0.0.1:443 ssl; ssl_certificate $work/pki/good.pem; ssl_certificate_key $work/pki/good.key; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids="$pids $!"

# --- the proxies ----------------------------------------------------------------------------
# Started as root, squid switches to its user, proxy. In the user namespace of a run by another
# user only that user is mapped (as root) and setgroups is denied, so the switch fails ("unable to
# set groups for User proxy"): there squid starts as proxy in a user namespace of its own, with
# nothing to switch.
as_proxy=
[ "$(cat /proc/self/setgroups 2>/dev/null)" != deny ] ||
  as_proxy="unshare --user --map-user=proxy --map-group=proxy"
# Squid names its shared memory segments (in /dev/shm, which no namespace here makes private) after
# its service name: each squid takes one of its own, or a second one at the same time on the
# machine, of this run or of another, fails with "shm_open(/squid-cf__metadata.shm): File exists".
squids=0
squid_at() { # folder, address:port, authentication lines
  mkdir -p "$1"
  chmod 777 "$1"
  sed -e "s|@LISTEN@|$2|" -e "s|@DIR@|$1|g" -e "s|@AUTH@|$3|" "$here/proxy/squid.conf.in" > "$1/squid.conf"
  squids=$((squids + 1))
  $as_proxy squid -N -n "korval$$x$squids" -f "$1/squid.conf" > "$1/out.log" 2>&1 &
  pids="$pids $!"
}
squid_at "$work/squid" 127.0.8.2:3128 ""
# The password file, as htpasswd writes it: alice's password holds '@', ':' and '%', so the URL
# must carry them percent-encoded.
password='p@ss:w%rd'
printf 'alice:%s\n' "$(openssl passwd -1 "$password")" > "$work/passwords"
chmod 644 "$work/passwords"
auth="auth_param basic program /usr/lib/squid/basic_ncsa_auth $work/passwords\\
auth_param basic realm korval\\
acl users proxy_auth REQUIRED\\
http_access deny !users"
squid_at "$work/squid-auth" 127.0.8.3:3128 "$auth"
mkdir -p "$work/tinyproxy"
chmod 777 "$work/tinyproxy"
sed -e "s|@PORT@|8888|" -e "s|@ADDRESS@|127.0.8.4|" -e "s|@DIR@|$work/tinyproxy|g" \
  "$here/proxy/tinyproxy.conf.in" > "$work/tinyproxy/tinyproxy.conf"
tinyproxy -d -c "$work/tinyproxy/tinyproxy.conf" > "$work/tinyproxy/out.log" 2>&1 &
pids="$pids $!"

# Listeners whose accept queue is full: a connection attempt to them gets no answer at all.
python3 -c '
import socket, sys, time
held = []
for address in sys.argv[1:]:
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    s = socket.socket(family); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 80)); s.listen(0)
    held.append(s)
    for _ in range(3):
        c = socket.socket(family); c.setblocking(False)
        try: c.connect((address, 80))
        except BlockingIOError: pass
        held.append(c)
print("ready", flush=True)
time.sleep(3600)
' 127.0.8.20 127.0.8.22 ::1 > "$work/holes.out" &
pids="$pids $!"

wait_port() { # address port
  for _ in $(seq 100); do
    python3 -c 'import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 0.2).close()' "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "proxies.sh: nothing listens on $1:$2" >&2
  cat "$work"/*/out.log "$work"/squid*/cache.log >&2 2>/dev/null || true
  exit 1
}
wait_port 127.0.0.1 80
wait_port 127.0.0.1 443
wait_port ::1 8080
wait_port 127.0.8.2 3128
wait_port 127.0.8.3 3128
wait_port 127.0.8.4 8888
for _ in $(seq 50); do grep -q ready "$work/holes.out" && break; sleep 0.1; done

# --- korval ---------------------------------------------------------------------------------
case "$library" in
  *.DLL|*.dll) library_name=KORVAL.DLL ;;
  *) library_name=libkorval.so.1 ;;
esac
mkdir -p "$work/bin"
cp "$korval" "$work/bin/"
cp "$library" "$work/bin/$library_name"
kv="$work/bin/$(basename "$korval")"
cacert=$work/pki/ca.pem
[ -n "$emulator" ] && cacert=$(printf 'Z:%s' "$cacert" | tr / '\\')
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
runs=0
# Runs korval in a fresh folder with the environment assignments before "--": out, status, at.
korval_run() {
  runs=$((runs + 1))
  at=$work/run$runs
  mkdir -p "$at"
  assignments=
  while [ "$1" != "--" ]; do assignments="$assignments $1"; shift; done
  shift
  out=$(set -f; cd "$at" && env $assignments $emulator "$kv" -q "$@" 2>&1) && status=0 || status=$?
  # Neither the user nor the password, plain or encoded, may show in anything korval prints.
  case "$out" in
    *alice*|*"p@ss"*|*"p%40ss"*|*YWxpY2U*) fail "credentials shown: $*: $out" ;;
  esac
}
encoded='p%40ss%3Aw%25rd'
squid=http://127.0.8.2:3128
squid_auth="http://alice:$encoded@127.0.8.3:3128"
tinyproxy=http://127.0.8.4:8888
down=http://127.0.8.9:3128

# Byte for byte through each proxy, plain and over https, with both sidecars.
for proxy in "$squid" "$squid_auth" "$tinyproxy"; do
  for scheme in http https; do
    for size in $sizes; do
      korval_run -- get --md5 --sha256 --cacert "$cacert" --proxy "$proxy" "$scheme://korval.test/file$size.bin"
      { [ "$status" = 0 ] && cmp -s "$at/file$size.bin" "$work/www/file$size.bin" &&
        (cd "$at" && md5sum -c --status "file$size.MD5" && sha256sum -c --status "file$size.bin.sha256"); } ||
        fail "get $scheme file$size.bin through ${proxy##*@}: $status $out"
    done
  done
  korval_run -- check --cacert "$cacert" --proxy "$proxy" https://korval.test
  case "$status:$out" in
    "0:korval.test: port 443 answers at 127.0.8."*" with a verified TLS handshake") ;;
    *) fail "check https through ${proxy##*@}: $status $out" ;;
  esac
done
# Several at once, each in a session of its own: every session takes the proxy.
korval_run -- get -j 2 --md5 --cacert "$cacert" --proxy "$squid_auth" \
  http://korval.test/file1048579.bin https://korval.test/file1460.bin
{ [ "$status" = 0 ] && cmp -s "$at/file1048579.bin" "$work/www/file1048579.bin" &&
  cmp -s "$at/file1460.bin" "$work/www/file1460.bin"; } || fail "get -j 2 through squid: $status $out"
korval_run http_proxy=$down -- get -j 2 http://korval.test/file0.bin http://korval.test/file1460.bin
case "$status:$out" in
  1:*"Error! Proxy cannot be reached: 127.0.8.9:3128"*) ;;
  *) fail "get -j 2 through a proxy that is down: $status $out" ;;
esac
# Each proxy's own log holds the requests: they went through it, not around it.
for log in "$work/squid/access.log" "$work/squid-auth/access.log" "$work/tinyproxy/tinyproxy.log"; do
  grep -q "GET http://korval.test/file1048579.bin" "$log" && grep -q "CONNECT korval.test:443" "$log" ||
    fail "$log does not hold the plain and the tunnelled requests"
done
grep -q " alice " "$work/squid-auth/access.log" || fail "squid did not take alice's credentials"
# What the origin saw through the proxy: the path and the Host the request named.
korval_run -- get --proxy "$squid" http://korval.test/host.txt
[ "$status" = 0 ] && [ "$(cat "$at/host.txt")" = "/host.txt korval.test" ] ||
  fail "the origin's view through squid: $status $out $(cat "$at/host.txt" 2>/dev/null)"

# The environment, as curl reads it; the option over it; the no-proxy lists.
env_case() { # expected status, what, assignments..., --, URL
  want=$1; what=$2; shift 2
  korval_run "$@"
  [ "$status" = "$want" ] || fail "$what: status $status, not $want: $out"
}
file=http://korval.test/file1460.bin
sfile=https://korval.test/file1460.bin
env_case 0 "http_proxy" http_proxy=$squid_auth -- get $file
env_case 1 "http_proxy, down" http_proxy=$down -- get $file
env_case 0 "HTTP_PROXY is not read (as curl)" HTTP_PROXY=$down -- get $file
env_case 0 "https_proxy" https_proxy=$squid_auth -- get --cacert "$cacert" $sfile
env_case 1 "HTTPS_PROXY, down" HTTPS_PROXY=$down -- get --cacert "$cacert" $sfile
env_case 0 "https_proxy is not for http" https_proxy=$down -- get $file
env_case 1 "ALL_PROXY, down" ALL_PROXY=$down -- get $file
env_case 1 "all_proxy, down, https" all_proxy=$down -- get --cacert "$cacert" $sfile
env_case 0 "all_proxy under http_proxy" http_proxy=$tinyproxy all_proxy=$down -- get $file
env_case 0 "a proxy without a scheme is http" http_proxy=127.0.8.2:3128 -- get $file
env_case 0 "--proxy \"\" over the environment" http_proxy=$down https_proxy=$down -- get --proxy "" $file
env_case 0 "--proxy over the environment" http_proxy=$down -- get --proxy "$tinyproxy" $file
env_case 0 "no_proxy, the name" http_proxy=$down no_proxy=korval.test -- get $file
env_case 0 "NO_PROXY, a parent domain" http_proxy=$down NO_PROXY=.test -- get $file
env_case 0 "no_proxy *" https_proxy=$down no_proxy='*' -- get --cacert "$cacert" $sfile
env_case 1 "no_proxy, another name" http_proxy=$down no_proxy=other.test,rval.test -- get $file
env_case 0 "--noproxy" -- get --proxy "$down" --noproxy other.test,korval.test $file
env_case 1 "--noproxy over no_proxy" http_proxy=$down no_proxy=korval.test -- get --noproxy other.test $file
env_case 0 "no_proxy, an address" http_proxy=$down no_proxy=127.0.0.1 -- get http://127.0.0.1/file1460.bin
env_case 1 "no_proxy, an address is no suffix" http_proxy=$down no_proxy=0.0.1 -- get http://127.0.0.1/file1460.bin
env_case 0 "--noproxy, an IPv4 range" -- get --proxy "$down" --noproxy 127.0.0.0/8 http://127.0.0.1/file1460.bin
env_case 0 "no_proxy, an IPv6 range" http_proxy=$down no_proxy=a.test,::1/128 -- get "http://[::1]:8080/file1460.bin"
env_case 1 "no_proxy, an address outside the range" http_proxy=$down no_proxy=127.0.1.0/24 -- get http://127.0.0.1/file1460.bin
env_case 1 "no_proxy, a range holds no name" http_proxy=$down no_proxy=127.0.0.0/8 -- get $file

# Each refusal is the proxy's own report.
report_case() { # status, what, the text the report must hold, korval's arguments...
  want=$1; what=$2; text=$3; shift 3
  korval_run -- "$@"
  case "$status:$out" in
    "$want":*"$text"*) ;;
    *) fail "$what: $status $out" ;;
  esac
}
auth_report="Error! Proxy refused: HTTP/1.1 407 Proxy Authentication Required (it asks for credentials; it offers: Basic) (the proxy 127.0.8.3:3128)"
report_case 1 "407, plain" "$auth_report" get --proxy http://127.0.8.3:3128 $file
report_case 1 "407, CONNECT" "$auth_report" get --cacert "$cacert" --proxy http://127.0.8.3:3128 $sfile
report_case 1 "407, a wrong password" "$auth_report" get --proxy http://alice:wrong@127.0.8.3:3128 $file
report_case 1 "407, its number" "Error number: 517" get --proxy http://127.0.8.3:3128 $file
report_case 1 "a proxy that is down" "Error! Proxy cannot be reached: 127.0.8.9:3128" get --proxy "http://alice:$encoded@127.0.8.9:3128" $file
report_case 1 "a proxy that is down, https" "Error! Proxy cannot be reached: 127.0.8.9:3128" get --cacert "$cacert" --proxy "$down" $sfile
report_case 1 "CONNECT refused" "Error! Proxy refused the tunnel: HTTP/1.1 403 Forbidden to CONNECT korval.test:8443 (the proxy 127.0.8.2:3128)" get --cacert "$cacert" --proxy "$squid" https://korval.test:8443/file1460.bin
report_case 1 "CONNECT refused, its number" "Error number: 518" check --cacert "$cacert" --proxy "$squid" https://korval.test:8443
# The certificate checked through the tunnel is the origin's, against the origin's name.
report_case 1 "the origin's certificate through the tunnel" "certificate name does not match alias.test" check --cacert "$cacert" --proxy "$squid" https://alias.test
# Bad proxy URLs are usage errors, shown without their credentials.
for bad in "https://127.0.8.2:3128" "socks5://127.0.8.2:1080" "http://127.0.8.2:65536" \
  "http://127.0.8.2:0" "http://alice@corp:$encoded@127.0.8.3:3128" "http://alice:p:ss@127.0.8.3:3128" \
  "http://127.0.8.2:3128/path"; do
  report_case 2 "bad proxy URL $bad" "the library refuses the proxy" get --proxy "$bad" $file
done
env_case 1 "a bad proxy URL in the environment" http_proxy=ftp://127.0.8.2 -- get $file
report_case 2 "--proxy with a plain check" "--proxy works with https checks only" check --proxy "$squid" korval.test
report_case 2 "--proxy with --ip" "--ip connects to the address itself" get --ip 127.0.0.1 --proxy "$squid" $file

# The user's system setting, written into the prefix's registry as the system keeps it.
if [ -n "$emulator" ]; then
  key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
  reg() { $emulator reg "$@" >/dev/null 2>&1 || fail "reg $*"; }
  reg add "$key" /v ProxyEnable /t REG_DWORD /d 1 /f
  reg add "$key" /v ProxyServer /t REG_SZ /d 127.0.8.9:3128 /f
  report_case 1 "the system setting" "Error! Proxy cannot be reached: 127.0.8.9:3128" get $file
  env_case 0 "the environment over the system setting" http_proxy=$tinyproxy -- get $file
  env_case 0 "--proxy \"\" over the system setting" -- get --proxy "" $file
  reg add "$key" /v ProxyServer /t REG_SZ /d "http=127.0.8.9:3128;https=127.0.8.4:8888" /f
  env_case 0 "the system setting per scheme, https" -- get --cacert "$cacert" $sfile
  env_case 1 "the system setting per scheme, http" -- get $file
  reg add "$key" /v ProxyOverride /t REG_SZ /d "*.example;korval.*;<local>" /f
  env_case 0 "the system bypass list" -- get $file
  reg delete "$key" /v ProxyOverride /f
  reg add "$key" /v ProxyEnable /t REG_DWORD /d 0 /f
  reg add "$key" /v AutoConfigURL /t REG_SZ /d http://127.0.8.9/proxy.pac /f
  report_case 0 "an automatic configuration script" "note: the system's proxy setting is an automatic configuration script, which the library does not run; connecting directly" get $file
  reg delete "$key" /v AutoConfigURL /f
  env_case 0 "the system setting off" -- get $file
else
  # Elsewhere there is no system setting to follow: nothing named is direct.
  env_case 0 "nothing named" -- get $file
fi

# --- every address of a name ---------------------------------------------------------------
# Milliseconds korval takes for one check.
timed_check() {
  start=$(date +%s%N)
  korval_run -- check "$@"
  took=$(( ($(date +%s%N) - start) / 1000000 ))
}
# The connection's own time is the answering address given as itself, run beside each case:
# what a case takes beyond it is the library's. Both are run three times, alternating, and each
# side counts its fastest run: a slow start (a fresh Wine prefix still settling, a busy machine)
# only ever adds time, so the least of each is its own cost, while a difference taken within one
# pair went negative when the direct run was the slow one (-1246 ms on a loaded machine).
least() { sort -n | head -n 1; }
# Runs the pair three times; each outcome must match the pattern; extra: the least time of the
# case beyond the least time of the answering address.
paired_check() { # what, pattern of "status:output", check arguments...
  what=$1; pattern=$2; shift 2
  directs= cases=
  for _ in 1 2 3; do
    timed_check 127.0.8.21
    [ "$status" = 0 ] || fail "127.0.8.21: $status $out"
    directs="$directs $took"
    timed_check "$@"
    # shellcheck disable=SC2254
    case "$status:$out" in
      $pattern) ;;
      *) fail "$what: $status $out" ;;
    esac
    cases="$cases $took"
  done
  extra=$(( $(printf '%s\n' $cases | least) - $(printf '%s\n' $directs | least) ))
  echo "proxies.sh: $what: $extra ms beyond the answering address alone (case:$cases ms; address alone:$directs ms)"
}
# The next address starts 250 ms after the first (100 ms more for a busy machine).
paired_check "holed.test" "0:holed.test: port 80 answers at 127.0.8.21" holed.test
[ "$extra" -ge 200 ] && [ "$extra" -le 350 ] ||
  fail "holed.test took $extra ms beyond its answering address alone"
# One family only: -4 goes straight to the IPv4 address, -6 has only the black-holed one.
paired_check "dual.test -4" "0:dual.test: port 80 answers at 127.0.8.21" -4 dual.test
[ "$extra" -le 150 ] || fail "dual.test -4 took $extra ms beyond its address alone"
timed_check -6 --timeout 1 dual.test
case "$status:$out" in
  1:*"dual.test: port 80 does not answer"*) ;;
  *) fail "dual.test -6: $status $out" ;;
esac
# A name of the other family only says so, a proxy's name too; none at all is no lookup.
report_case 1 "six.test -4" "Error! No address of the family asked for: six.test (IPv4 asked for; it has IPv6 only)" check -4 six.test
report_case 1 "squid.test -6" "Error! No address of the family asked for: squid.test (IPv6 asked for; it has IPv4 only) (the proxy squid.test:3128)" get -6 --proxy http://squid.test:3128 $file
report_case 1 "no such name -4" "Unable to lookup Hostname" check -4 nothing.test
# Every address dead: one report, within the connect time-out.
paired_check "dead.test" "1:*ERROR: connect unsuccessful (last tried 127.0.8.*" --timeout 1 dead.test
[ "$extra" -le 1300 ] || fail "dead.test took $extra ms beyond a connection, past a 1 s time-out"

if [ "$failures" -gt 0 ]; then
  echo "proxies.sh: $failures failures" >&2
  exit 1
fi
echo "proxies.sh: $runs korval runs through squid, squid with Basic authentication and tinyproxy, all as expected"
