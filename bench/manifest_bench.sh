#!/usr/bin/env bash
# ManifestTools against hashdeep and md5sum, in one run, on page-cached trees, each tree the folder
# itself and 10 subfolders named in Folders:
#   1. 10,000 files, about 120 MB: build and verify against `hashdeep -c md5 -r -j N` (verify:
#      `-a -k` with the list of a first run) and md5sum over the same files, for 1, 2, 4 and all
#      processors, each count emulated with taskset for every command alike (the library's setting
#      0 then takes one worker per processor it may use; hashdeep gets -j with the same count);
#      median of the rounds, the sides alternating;
#   2. 10,000 and 100,000 files of 1 KiB: first build, and rebuild after every file changed its
#      size; the 100,000/10,000 ratio of each, and the peak memory of each build;
#   3. one file of 1 GiB: build with the caller's thread alone (SetSigningThreads(1), the signing
#      as it was before workers) and with the setting at load, against md5sum;
#   4. under Wine (the Windows build, the system's profile functions): 1,000 and 10,000 files of
#      1 KiB, first build and verification.
#
# The figures of the latest run are in the README.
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

def md5sum(names, pin):
    subprocess.run(pin + ["xargs", "-0", "md5sum"], input="\0".join(names).encode(), check=True,
                   stdout=subprocess.DEVNULL)

def hashdeep(args, pin):
    subprocess.run(pin + ["hashdeep"] + args, check=True, stdout=subprocess.DEVNULL)

# 1. 10,000 files, about 120 MB, on 1, 2, 4 and all processors.
tree = os.path.join(work, "t120")
names = make_tree(tree, 10000, 12000)
total = sum(os.path.getsize(n) for n in names)
warm(names)
reset_manifest(tree)
timed([host, "build", tree + "/"])
known = os.path.join(work, "known.txt")
with open(known, "w") as out:
    subprocess.run(["hashdeep", "-c", "md5", "-r", tree], check=True, stdout=out)
processors = sorted(os.sched_getaffinity(0))
counts = [c for c in (1, 2, 4) if c < len(processors)] + [len(processors)]
print("10,000 files, %.0f MB, page-cached, median of %d rounds (seconds; ratios: ours / peer's):" %
      (total / 1e6, rounds))
print("  %5s %7s %7s %7s %9s %11s   %14s %15s %13s %14s" % (
      "cores", "build", "verify", "md5sum", "hashdeep", "hashdeep -a", "build/hashdeep",
      "verify/hd -a", "build/md5sum", "verify/md5sum"))
figures = {}
for count in counts:
    pin = ["taskset", "-c", ",".join(str(p) for p in processors[:count])]
    jobs = ["-j", str(count)]
    times = {"build": [], "verify": [], "md5sum": [], "hashdeep": [], "audit": []}
    results = set()
    for r in range(rounds + 1):
        order = list(times) if r % 2 == 0 else list(reversed(list(times)))
        for what in order:
            if what == "md5sum":
                start = time.perf_counter(); md5sum(names, pin); t = time.perf_counter() - start
            elif what == "hashdeep":
                start = time.perf_counter()
                hashdeep(["-c", "md5", "-r"] + jobs + [tree], pin)
                t = time.perf_counter() - start
            elif what == "audit":
                start = time.perf_counter()
                hashdeep(["-c", "md5", "-r"] + jobs + ["-a", "-k", known, tree], pin)
                t = time.perf_counter() - start
            elif what == "build":
                reset_manifest(tree)
                t, out = timed(pin + [host, "build", tree + "/"]); results.add(("build", out))
            else:
                t, out = timed(pin + [host, "verify", tree + "/"]); results.add(("verify", out))
            if r > 0:  # the first round warms up
                times[what].append(t)
    assert results == {("build", "10001"), ("verify", "10000")}, results
    med = {k: statistics.median(v) for k, v in times.items()}
    figures[count] = med
    print("  %5d %7.3f %7.3f %7.3f %9.3f %11.3f   %14.2f %15.2f %13.2f %14.2f" % (
          count, med["build"], med["verify"], med["md5sum"], med["hashdeep"], med["audit"],
          med["build"] / med["hashdeep"], med["verify"] / med["audit"],
          med["build"] / med["md5sum"], med["verify"] / med["md5sum"]))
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

# 3. One file of 1 GiB: every build reads it once, whatever the setting.
tree = os.path.join(work, "g1")
os.makedirs(tree)
big = os.path.join(tree, "one-GiB.bin")
with open(big, "wb") as out:
    for _ in range(64):
        out.write(os.urandom(16 << 20))
warm([big])
times = {"alone": [], "default": [], "md5sum": []}
for r in range(4):
    for what in (list(times) if r % 2 == 0 else list(reversed(list(times)))):
        if what == "md5sum":
            start = time.perf_counter(); md5sum([big], []); t = time.perf_counter() - start
        else:
            reset_manifest(tree)
            threads = "1" if what == "alone" else "0"
            t, out = timed([host, "--threads", threads, "build", tree + "/"])
            assert out == "2", out
        if r > 0:
            times[what].append(t)
med = {k: statistics.median(v) for k, v in times.items()}
print("one file of 1 GiB, page-cached, median of 3: build with the caller's thread alone %.3f s, "
      "with the setting at load %.3f s (%.2fx), md5sum %.3f s" % (
      med["alone"], med["default"], med["default"] / med["alone"], med["md5sum"]))
shutil.rmtree(tree)

# 4. Under Wine.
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
