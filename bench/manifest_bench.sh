#!/usr/bin/env bash
# ManifestTools against md5sum, in one run, on page-cached trees, each tree the folder itself and
# 10 subfolders named in Folders:
#   1. 10,000 files, about 120 MB: build and verify against md5sum over the same files
#      (median of the rounds, the two sides alternating);
#   2. 10,000 and 100,000 files of 1 KiB: first build, and rebuild after every file changed its
#      size; the 100,000/10,000 ratio of each, and the peak memory of each build;
#   3. under Wine (the Windows build, the system's profile functions): 1,000 and 10,000 files of
#      1 KiB, first build and verification.
#
# One run here (15 cores, page cache, /tmp on the root file system): build 0.395 s, verify 0.378 s,
# md5sum 0.392 s (ratios 1.01 and 0.97); 1 KiB files, 10,000 -> 100,000: first build 0.195 ->
# 1.744 s (8.9x), rebuild 0.198 -> 1.661 s (8.4x), peak memory 13.3 MiB (first) and 21.8 MiB
# (rebuild) for 100,000; Wine: 1,000 files build 4.7 s, verify 3.3 s; 10,000 files build 77 s,
# verify 8.1 s (each profile write there rewrites the whole file).
# usage: bench/manifest_bench.sh [native build (build/native)] [Windows build (build/win64)] [rounds (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:-build/native}
windows=${2:-build/win64}
rounds=${3:-5}
host=$native/manifest_host
[ -x "$host" ] || { echo "manifest_bench: build $host first (cmake --preset native)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korval-manifest-bench.XXXXXX")
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work" "$host" "$windows/manifest_host.exe" "$rounds" <<'PY'
import os, shutil, statistics, subprocess, sys, time

work, host, winhost, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
folders = ["sub%02d" % i for i in range(10)]
settings = ("[PRODUCT]\r\nFolders=%s\r\nExclude=\r\n" % ",".join(folders)).encode()

def make_tree(path, count, size):
    os.makedirs(path)
    for f in folders:
        os.makedirs(os.path.join(path, f))
    block = os.urandom(size + count)
    names = []
    for i in range(count):
        where = "" if i % 11 == 0 else folders[i % 11 - 1]
        name = os.path.join(path, where, "file%06d.bin" % i)
        with open(name, "wb") as out:
            out.write(block[i:i + size])
        names.append(name)
    return names

def reset_manifest(path):
    with open(os.path.join(path, "MANIFEST.TXT"), "wb") as out:
        out.write(settings)

def warm(names):
    for n in names:
        with open(n, "rb") as f:
            f.read()

def timed(command):
    """Wall time and first output line of one child."""
    start = time.perf_counter()
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    elapsed = time.perf_counter() - start
    return elapsed, out.replace("\r", "").split("\n")[0]

def peak_kib(command):
    out = subprocess.run(["/usr/bin/time", "-v"] + command, check=True, capture_output=True,
                         text=True).stderr
    for line in out.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split()[-1])
    return -1

def md5sum(names):
    subprocess.run(["xargs", "-0", "md5sum"], input="\0".join(names).encode(), check=True,
                   stdout=subprocess.DEVNULL)

# 1. 10,000 files, about 120 MB.
tree = os.path.join(work, "t120")
names = make_tree(tree, 10000, 12000)
total = sum(os.path.getsize(n) for n in names)
warm(names)
times = {"build": [], "verify": [], "md5sum": []}
results = set()
for r in range(rounds + 1):
    order = ["build", "verify", "md5sum"] if r % 2 == 0 else ["md5sum", "build", "verify"]
    for what in order:
        if what == "md5sum":
            start = time.perf_counter(); md5sum(names); t = time.perf_counter() - start
        elif what == "build":
            reset_manifest(tree)
            t, out = timed([host, "build", tree + "/"]); results.add(("build", out))
        else:
            t, out = timed([host, "verify", tree + "/"]); results.add(("verify", out))
        if r > 0:  # the first round warms up
            times[what].append(t)
assert results == {("build", "10001"), ("verify", "10000")}, results
med = {k: statistics.median(v) for k, v in times.items()}
print("10,000 files, %.0f MB, page-cached, median of %d rounds:" % (total / 1e6, rounds))
for k in ("md5sum", "build", "verify"):
    print("  %-8s %8.3f s  (min %.3f, max %.3f)" % (k, med[k], min(times[k]), max(times[k])))
print("  build / md5sum  = %.2f" % (med["build"] / med["md5sum"]))
print("  verify / md5sum = %.2f" % (med["verify"] / med["md5sum"]))
shutil.rmtree(tree)

# 2. 10,000 and 100,000 files of 1 KiB: first build and rebuild after every size changed.
scaling = {}
for count in (10000, 100000):
    tree = os.path.join(work, "k%d" % count)
    names = make_tree(tree, count, 1024)
    warm(names)
    first, rebuild = [], []
    runs = 3 if count == 10000 else 2
    for r in range(runs):
        reset_manifest(tree)
        t, out = timed([host, "build", tree + "/"]); first.append(t)
        assert out == str(count + 1), out
        for n in names:
            with open(n, "ab") as f:
                f.write(b"+")
        warm(names)
        t, out = timed([host, "build", tree + "/"]); rebuild.append(t)
        assert out == str(count + 1), out
    t, out = timed([host, "verify", tree + "/"])
    assert out == str(count), out
    reset_manifest(tree)
    peak_first = peak_kib([host, "build", tree + "/"])
    peak_rebuild = peak_kib([host, "build", tree + "/"])
    scaling[count] = (min(first), min(rebuild), t, peak_first, peak_rebuild,
                      os.path.getsize(os.path.join(tree, "MANIFEST.TXT")))
    shutil.rmtree(tree)
print("files of 1 KiB (best of 3 runs for 10,000 files, of 2 for 100,000; peak memory from "
      "/usr/bin/time -v):")
print("  %8s %10s %10s %10s %14s %14s %12s" % ("files", "first s", "rebuild s", "verify s",
      "peak first MiB", "peak rebuild", "manifest MB"))
for count, (f, rb, v, pf, pr, size) in scaling.items():
    print("  %8d %10.3f %10.3f %10.3f %14.1f %14.1f %12.1f" % (count, f, rb, v, pf / 1024,
          pr / 1024, size / 1e6))
print("  100,000 / 10,000: first build %.2fx, rebuild %.2fx, verify %.2fx" % (
    scaling[100000][0] / scaling[10000][0], scaling[100000][1] / scaling[10000][1],
    scaling[100000][2] / scaling[10000][2]))

# 3. Under Wine.
if not os.path.exists(winhost):
    print("wine: no %s, skipped" % winhost)
    sys.exit(0)
subprocess.run(["wineboot", "-i"], capture_output=True)
print("under Wine (%s, the system's profile functions):" % winhost)
for count in (1000, 10000):
    tree = os.path.join(work, "w%d" % count)
    names = make_tree(tree, count, 1024)
    warm(names)
    reset_manifest(tree)
    folder = "Z:" + tree.replace("/", "\\") + "\\"
    tb, out = timed(["wine", winhost, "build", folder]); assert out == str(count + 1), out
    tv, out = timed(["wine", winhost, "verify", folder]); assert out == str(count), out
    reset_manifest(tree)
    tn, out = timed([host, "build", tree + "/"]); assert out == str(count + 1), out
    print("  %6d files: build %7.2f s, verify %6.2f s   (Linux build of the same tree: %.3f s)" %
          (count, tb, tv, tn))
    shutil.rmtree(tree)
PY
