#!/bin/sh
# A manifest folder that cannot be written (a read-only tmpfs in a private mount namespace, so that
# nothing of the machine is touched, and root's rights do not help): a build still signs every
# file and returns its count, nothing crashes, and no manifest, whole or half, appears.
# Runs inside tests/support/mountns-run.
# usage: faults.sh <manifest_host executable>
set -eu
[ "${KORVAL_IN_MOUNTNS:-}" = 1 ] || { echo "faults.sh: run it through tests/support/mountns-run" >&2; exit 1; }
host=$1
work=$(mktemp -d)
trap 'umount "$work/ro" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/ro"
mount -t tmpfs -o size=1m tmpfs "$work/ro"
printf 'alpha' > "$work/ro/a.txt"
printf 'beta' > "$work/ro/b.txt"
# The size again: inside an unprivileged user namespace a remount must repeat the options.
mount -o remount,ro,size=1m tmpfs "$work/ro"

out=$("$host" build "$work/ro/" 2>&1)
status=0
[ "$out" = 3 ] || { echo "FAILED: a build in a read-only folder gave: $out" >&2; status=1; }
if ls -A "$work/ro" | grep -qv '^[ab]\.txt$'; then
  echo "FAILED: the read-only folder holds more than before: $(ls -A "$work/ro")" >&2
  status=1
fi
out=$("$host" verify "$work/ro/" 2>&1)
[ "$(echo "$out" | head -n 1)" = 0 ] || { echo "FAILED: verification without a manifest: $out" >&2; status=1; }
[ "$status" = 0 ] && echo "faults.sh: a build in a read-only folder counted its files and wrote nothing"
exit "$status"
