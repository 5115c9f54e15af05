#!/usr/bin/env bash
# MD5SigFromFile against md5sum on the same 1 GiB file, held in the page cache. The two run in
# alternation, round after round (which one goes first alternates too), so that a slow spell of
# the machine falls on both; prints each side's median wall time and the throughput ratio.
# usage: bench/md5_file_bench.sh [build folder (build/native)] [rounds (9)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
rounds=${2:-9}
sign=$build/md5_sign_file
[ -x "$sign" ] || { echo "md5_file_bench: build $sign first (cmake --preset native)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korval-md5-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/signed-1GiB.bin
head -c $((1 << 30)) /dev/urandom >"$file"
cat "$file" >/dev/null # into the page cache

ours=$("$sign" "$file" | cut -d' ' -f1)
theirs=$(md5sum "$file" | cut -d' ' -f1)
if [ "$ours" != "$theirs" ]; then
  echo "md5_file_bench: signatures differ: $ours (MD5SigFromFile) vs $theirs (md5sum)" >&2
  exit 1
fi

python3 - "$rounds" "$file" "$sign" <<'PY'
import statistics, subprocess, sys, time
rounds, path, sign = int(sys.argv[1]), sys.argv[2], sys.argv[3]
commands = {"md5sum": ["md5sum", path], "MD5SigFromFile": [sign, path]}
times = {name: [] for name in commands}

def run(name):
    start = time.perf_counter()
    subprocess.run(commands[name], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start

for name in commands:  # warm-up
    run(name)
for i in range(rounds):
    order = list(commands) if i % 2 == 0 else list(reversed(commands))
    for name in order:
        times[name].append(run(name))

size = 1 << 30
print("%-16s %10s %10s %10s %10s   (%d rounds)" % ("1 GiB file", "median s", "min s", "max s", "MB/s", rounds))
medians = {}
for name, t in times.items():
    medians[name] = statistics.median(t)
    print("%-16s %10.3f %10.3f %10.3f %10.1f" % (name, medians[name], min(t), max(t), size / medians[name] / 1e6))
print("throughput ratio MD5SigFromFile / md5sum: %.3f" % (medians["md5sum"] / medians["MD5SigFromFile"]))
PY
