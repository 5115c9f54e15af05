#!/bin/sh
# A host folder on a small file system of its own (a tmpfs in a private mount namespace, so that
# nothing of the machine is touched) that fills up while the spool file is written, and one that
# fills up while the body is extracted: each download fails with "Error writing file!" and an
# older body file of the same name survives, with no working file left behind.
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

# $1: tmpfs size; $2: what the case is about
attempt() {
  umount "$work/full" 2>/dev/null || true
  mount -t tmpfs -o "size=$1" tmpfs "$work/full"
  printf 'older body' > "$work/full/big.bin"
  out=$(KORVAL_TEST_HOST_DIR=$work/full "$driver" 127.0.6.1 /big.bin 1 2>&1) && status=0 || status=$?
  [ "$status" = 1 ] || fail "$2: status $status: $out"
  case "$out" in
    *"Error writing file!"*) ;;
    *) fail "$2: reported $out" ;;
  esac
  [ "$(cat "$work/full/big.bin")" = "older body" ] || fail "$2: the older body file changed"
  [ ! -e "$work/full/NETRECV.TMP" ] || fail "$2: the working body file was left"
  [ ! -e "$work/full/NETRECV.MD5.TMP" ] || fail "$2: the working sidecar file was left"
}

# The 2 MiB answer cannot fit: the spool write fails and the spool file keeps what it took.
attempt 1m "spool file on a full disk"
[ -e "$work/full/NETRECV.TXT" ] || fail "the spool file of the failed download is gone"
# The answer fits, the body beside it does not: the spool file goes after the close.
attempt 3m "body on a full disk"
[ ! -e "$work/full/NETRECV.TXT" ] || fail "the spool file was left after the server's close"

[ "$failures" = 0 ] || exit 1
echo "faults.sh: both full-disk downloads failed cleanly"
