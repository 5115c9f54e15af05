#!/bin/sh
# The table of time-outs and cancels: certificates from make-test-pki, the waiting servers of
# deadline_servers.py, and the suite that measures every call against them.
# usage: deadlines.sh <deadline_tests executable> [emulator]
set -eu
here=$(dirname "$0")
pki=$(mktemp -d)
trap 'rm -rf "$pki"' EXIT
sh "$here/../support/make-test-pki" "$pki" >/dev/null 2>&1
python3 "$here/deadline_servers.py" "$pki" "$@"
