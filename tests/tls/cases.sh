#!/bin/sh
# The certificate case matrix: certificates made here (tests/tls/make-case-pki), one nginx server
# on loopback per case, names in a hosts file of this script's own. Each case is fetched with
# `curl --cacert` (OpenSSL's defaults, the peer) and `korval get --cacert`; korval must give the
# case's verdict and, for a refusal, its phrase, curl must give the same verdict, and a refused
# case must leave no file. So no build can loosen a verdict unseen.
# Runs inside tests/support/mountns-run (itself inside the network namespace).
# usage: cases.sh <korval executable> <library> [emulator]
set -eu
[ "${KORVAL_IN_MOUNTNS:-}" = 1 ] || { echo "cases.sh: run it through tests/support/mountns-run" >&2; exit 1; }
korval=$1
library=$2
emulator=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
sh "$here/../support/require-programs" cases.sh nginx openssl curl python3 ip=iproute2 || exit 1
case "$(ip -o link show 2>/dev/null | grep -vc ': lo:' || true)" in
  0) ;;
  *) echo "cases.sh: not inside a loopback-only network namespace; refusing to start servers" >&2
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
if [ -n "$emulator" ]; then
  export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
  wineboot -i >/dev/null 2>&1
fi

pki=$work/pki
sh "$here/make-case-pki" "$pki" >"$work/pki.log" 2>&1 || { cat "$work/pki.log" >&2; exit 1; }

# The cases: name, host, trust file, verdict ("ok" or "no"), the phrase a refusal's report holds
# ("-" for an acceptance), the server (the certificate file served, "-" for none; a case of its
# own name by default; "1.3" for a server of TLS 1.3 only).
cases='
valid        valid.test             root.pem     ok -
ec           ec.test                root.pem     ok -
chain        chain.test             root.pem     ok -
trailingdot  valid.test.            root.pem     ok -
interanchor  chain.test             inter.pem    ok -
loneanchor   nochain.test           inter.pem    ok -
wild         a.wild.test            root.pem     ok -
wildtwo      a.b.wild.test          root.pem     no certificate name does not match a.b.wild.test (the certificate names *.wild.test)
wildbare     wild.test              root.pem     no certificate name does not match wild.test (the certificate names *.wild.test)
wtld         wtld.test              root.pem     no certificate name does not match wtld.test (the certificate names *.test)
partwild     foo.partwild.test      root.pem     no certificate name does not match foo.partwild.test (the certificate names f*.partwild.test)
cnonly       cnonly.test            root.pem     ok -
address      127.0.8.1              root.pem     ok -
addressname  127.0.8.2              root.pem     no certificate name does not match 127.0.8.2 (the certificate names valid.test)
mismatch     mismatch.test          root.pem     no certificate name does not match mismatch.test (the certificate names other.test)
idna         bücher.test            root.pem     ok -
ekuclient    ekuclient.test         root.pem     no certificate not trusted: not for server authentication
ekucode      ekucode.test           root.pem     no certificate not trusted: not for server authentication
ekuboth      ekuboth.test           root.pem     ok -
ekunone      ekunone.test           root.pem     ok -
underclient  underclient.test       root.pem     no certificate not trusted: not for server authentication
kucertsign   kucertsign.test        root.pem     no certificate not trusted: not for server authentication
rsa1024      rsa1024.test           root.pem     no certificate not trusted: key too small
underweak    underweak.test         root.pem     no certificate not trusted: key too small
underweakroot underweakroot.test    weakroot.pem no certificate not trusted: key too small
sha1         sha1.test              root.pem     no certificate not trusted: SHA-1 or weaker signature
undersha1    undersha1.test         root.pem     no certificate not trusted: SHA-1 or weaker signature
undersha1root undersha1root.test    sha1root.pem ok -
undernotca   undernotca.test        root.pem     no certificate not trusted: an issuer is not a CA
undernobc    undernobc.test         root.pem     no certificate not trusted: an issuer is not a CA
pathlen      pathlen.test           root.pem     no certificate not trusted: path length exceeded
ncout        ncout.test             root.pem     no certificate not trusted: name constraints violated
ncin         ncin.allowed.test      root.pem     ok -
critical     critical.test          root.pem     no certificate not trusted: unknown critical extension
expired      expired.test           root.pem     no certificate expired
notyet       notyet.test            root.pem     no certificate not yet valid
underold     underold.test          root.pem     no certificate expired
selfsigned   selfsigned.test        root.pem     no certificate not trusted: self-signed
unknown      unknown.test           root.pem     no certificate not trusted: unknown issuer
unknownalone unknownalone.test      root.pem     no certificate not trusted: issuer not found (unknown issuer or missing intermediate)
nochain      nochain.test           root.pem     no certificate not trusted: issuer not found (unknown issuer or missing intermediate)
tls13        tls13.test             root.pem     ok -
'
# Trust files that cannot serve: korval refuses them before it connects (status 2), curl too.
trust_cases='
missing.pem  does not exist
folder.pem   is a folder, not a file
empty.pem    is empty
der.cer      holds no PEM certificate (DER? openssl x509 -inform der -in FILE -out FILE.pem)
notpem.pem   holds no PEM certificate
'

# --- names and servers ---------------------------------------------------------------------
address_of() { # the address of case number $1
  printf '127.0.7.%d' "$1"
}
: > "$work/hosts"
echo "127.0.0.1 localhost" >> "$work/hosts"
mkdir -p "$work/nginx/logs" "$work/nginx/temp" "$work/www"
echo "the body" > "$work/www/case.txt"
user_line=
[ "$(id -u)" = 0 ] && user_line="user root;"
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
  n=0
  printf '%s\n' "$cases" | while read -r name host trust verdict phrase; do
    [ -n "$name" ] || continue
    n=$((n + 1))
    address=$(address_of "$n")
    # A case named by its address listens on that address.
    case $host in *[!0-9.]*) ;; *) address=$host ;; esac
    case $name in
      trailingdot|addressname) served=valid ;;
      interanchor) served=chain ;;
      loneanchor) served=nochain ;;
      wildtwo|wildbare) served=wild ;;
      *) served=$name ;;
    esac
    protocols="TLSv1.2 TLSv1.3"
    [ "$name" = tls13 ] && protocols="TLSv1.3"
    printf '  server { listen %s:443 ssl; ssl_certificate %s; ssl_certificate_key %s; ssl_protocols %s; }\n' \
      "$address" "$pki/$served.pem" "$pki/$served.key" "$protocols"
    case $host in
      *[!0-9.]*) ;;
      *) continue ;;
    esac
    # The name as the resolver is asked for it: without a trailing dot, and in its ASCII form.
    printf '%s %s %s\n' "$address" "$(printf '%s' "$host" | sed 's/\.$//; s/^bücher/xn--bcher-kva/')" "$host" >> "$work/hosts"
  done
  echo "}"
} > "$work/nginx/nginx.conf"
mount --bind "$work/hosts" /etc/hosts
# The weak keys and SHA-1 chains must load into nginx at all: its OpenSSL at security level 0.
printf 'openssl_conf = c\n[c]\nssl_conf = s\n[s]\nsystem_default = d\n[d]\nCipherString = DEFAULT:@SECLEVEL=0\n' > "$work/openssl-level0.cnf"
OPENSSL_CONF=$work/openssl-level0.cnf nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids="$pids $!"
tries=0
until python3 -c "import socket; socket.create_connection(('127.0.7.1', 443), 1).close()" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then echo "cases.sh: nginx did not start" >&2; cat "$work/nginx/logs/error.log" >&2; exit 1; fi
  sleep 0.1
done

# --- korval --------------------------------------------------------------------------------
case "$library" in
  *.DLL|*.dll) library_name=KORVAL.DLL ;;
  *) library_name=libkorval.so.1 ;;
esac
mkdir -p "$work/bin"
cp "$korval" "$work/bin/"
cp "$library" "$work/bin/$library_name"
korval_bin=$work/bin/$(basename "$korval")
pem() { # a trust file's path as korval takes it: under Wine through the Z: drive
  if [ -n "$emulator" ]; then printf 'Z:%s' "$pki/$1" | tr / '\\'; else printf '%s' "$pki/$1"; fi
}
runs=0
korval_get() { # $1 trust file, $2 URL; sets out, status, folder
  runs=$((runs + 1))
  folder=$work/run$runs
  mkdir -p "$folder"
  out=$(cd "$folder" && $emulator "$korval_bin" -q get --cacert "$(pem "$1")" "$2" 2>&1) && status=0 || status=$?
  out=$(printf '%s\n' "$out" | tr -d '\r')
}
url_host() { # a host as a URL writes it
  case $1 in *:*) printf '[%s]' "$1" ;; *) printf '%s' "$1" ;; esac
}

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
printf '%-13s %-19s %-5s %-6s %s\n' case host curl korval "korval's report"
printf '%s\n' "$cases" | {
  while read -r name host trust verdict phrase; do
    [ -n "$name" ] || continue
    url="https://$(url_host "$host")/case.txt"
    # curl converts a host name in Unicode only under a UTF-8 locale, which a login shell of a new
    # user need not have.
    LC_ALL=C.UTF-8 curl -sS -o /dev/null --cacert "$pki/$trust" "$url" 2>"$work/curl.err" && curl_status=0 || curl_status=$?
    curl_verdict=no
    [ "$curl_status" = 0 ] && curl_verdict=ok
    korval_get "$trust" "$url"
    korval_verdict=no
    [ "$status" = 0 ] && korval_verdict=ok
    report=$(printf '%s\n' "$out" | sed -n 's/^.*Secure connection failed: //p' | head -n 1)
    printf '%-13s %-19s %-5s %-6s %s\n' "$name" "$host" "$curl_verdict" "$korval_verdict" "${report:-$(printf '%s' "$out" | head -n 1)}"
    # A server of TLS 1.3 only is beyond a system whose TLS stops at 1.2 (Wine's): there the
    # refusal must say so.
    want=$verdict
    if [ "$name" = tls13 ] && [ -n "$emulator" ] && [ "$status" != 0 ]; then
      want=no phrase="TLS 1.3 only: this system's TLS stops at 1.2"
    fi
    [ "$curl_verdict" = "$verdict" ] ||
      fail "$name: curl gave $curl_verdict (status $curl_status: $(cat "$work/curl.err")), the case says $verdict"
    # A name in Unicode is shown beside its ASCII form, which is what is checked.
    case "$name:$out" in
      idna:*"korval: b"*"cher.test is xn--bcher-kva.test"*|idna:) ;;
      idna:*) fail "idna: korval did not show the ASCII form: $out" ;;
    esac
    if [ "$want" = ok ]; then
      [ "$status" = 0 ] && [ "$(cat "$folder/case.txt" 2>/dev/null)" = "the body" ] ||
        fail "$name: korval refused or saved no body (status $status): $out"
    else
      [ "$status" = 1 ] || fail "$name: korval gave status $status, not 1: $out"
      case "$out" in
        *"Secure connection failed: $phrase (platform code "*) ;;
        *) fail "$name: expected \"$phrase\", got: $out" ;;
      esac
      [ -z "$(ls -A "$folder")" ] || fail "$name: a refused case left files: $(ls -A "$folder")"
    fi
  done
  printf '%s\n' "$trust_cases" | while read -r file cause; do
    [ -n "$file" ] || continue
    curl -sS -o /dev/null --cacert "$pki/$file" https://valid.test/case.txt 2>/dev/null && curl_status=0 || curl_status=$?
    korval_get "$file" https://valid.test/case.txt
    printf '%-13s %-19s %-5s %-6s %s\n' "$file" valid.test "$curl_status" "$status" "$out"
    [ "$curl_status" != 0 ] || fail "--cacert $file: curl took it"
    [ "$status" = 2 ] || fail "--cacert $file: korval gave status $status: $out"
    case "$out" in
      *"--cacert $(pem "$file"): $cause"*) ;;
      *) fail "--cacert $file: expected \"$cause\", got: $out" ;;
    esac
  done
  [ "$failures" = 0 ]
} || failures=1

if [ "$failures" -gt 0 ]; then
  echo "cases.sh: some cases failed" >&2
  exit 1
fi
echo "cases.sh: every case gave its verdict and its phrase"
