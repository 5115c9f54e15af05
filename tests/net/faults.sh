#!/bin/sh
# A host folder on a small file system of its own (a tmpfs in a private mount namespace, so that
# nothing of the machine is touched) that fills up in the middle of the body: the download fails
# with "Error writing file!", an older body file of the same name survives, no working file is
# left behind, and the spool file keeps the answer's bytes in order, as far as they fitted. And one
# with room for the body once but not twice, where the download succeeds: each body byte is
# written once.
# Runs inside tests/support/mountns-run.
# usage: faults.sh <peer_get executable>
set -eu
[ "${KORVAL_IN_MOUNTNS:-}" = 1 ] || { echo "faults.sh: run it through tests/support/mountns-run" >&2; exit 1; }
driver=$1
case "$(ip -o link show 2>/dev/null | grep -vc ': lo:' || true)" in
  0) ;;
  *) echo "faults.sh: not inside a loopback-only network namespace" >&2; exit 1 ;;
esac

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  umount "$work/full" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/full"
head -c $((2 << 20)) /dev/urandom > "$work/www/big.bin"
python3 -m http.server 80 --bind 127.0.6.1 --directory "$work/www" >/dev/null 2>&1 &
server=$!
tries=0
until python3 -c "import socket; socket.create_connection(('127.0.6.1', 80), 1).close()" 2>/dev/null; do
  tries=$((tries + 1)); [ "$tries" -le 100 ] || { echo "faults.sh: no server" >&2; exit 1; }
  sleep 0.1
done

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# $1: tmpfs size
mount_fresh() {
  umount "$work/full" 2>/dev/null || true
  mount -t tmpfs -o "size=$1" tmpfs "$work/full"
  printf 'older body' > "$work/full/big.bin"
}

# The 2 MiB answer cannot fit.
mount_fresh 1m
out=$(KORVAL_TEST_HOST_DIR=$work/full "$driver" 127.0.6.1 /big.bin 1 2>&1) && status=0 || status=$?
[ "$status" = 1 ] || fail "full disk: status $status: $out"
case "$out" in
  *"Error writing file!"*) ;;
  *) fail "full disk: reported $out" ;;
esac
[ "$(cat "$work/full/big.bin")" = "older body" ] || fail "full disk: the older body file changed"
[ ! -e "$work/full/NETRECV.TMP" ] || fail "full disk: the working body file was left"
[ ! -e "$work/full/NETMD5.TMP" ] || fail "full disk: the working sidecar file was left"
# The spool file: the head, then body bytes that are the start of the file served, in order.
python3 - "$work/full/NETRECV.TXT" "$work/www/big.bin" <<'PY' || fail "full disk: the spool file does not hold the answer's start in order"
import sys
spool = open(sys.argv[1], 'rb').read()
served = open(sys.argv[2], 'rb').read()
end = spool.find(b'\r\n\r\n')
assert spool.startswith(b'HTTP/1.0 200') and end > 0, spool[:100]
body = spool[end + 4:]
assert served.startswith(body), len(body)
PY

# Room for the 2 MiB body once, not twice.
mount_fresh 3m
out=$(KORVAL_TEST_HOST_DIR=$work/full "$driver" 127.0.6.1 /big.bin 1 2>&1) && status=0 || status=$?
[ "$status" = 0 ] || fail "room for one body: status $status: $out"
cmp -s "$work/full/big.bin" "$work/www/big.bin" || fail "room for one body: the body differs"
(cd "$work/full" && md5sum -c --status big.MD5) || fail "room for one body: big.MD5 not accepted"
for name in NETRECV.TXT NETRECV.TMP NETMD5.TMP; do
  [ ! -e "$work/full/$name" ] || fail "room for one body: $name was left"
done

[ "$failures" = 0 ] || exit 1
echo "faults.sh: the full disk failed cleanly, the body that fits once arrived"
