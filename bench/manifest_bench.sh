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
#   4. side by side, the Linux build and the Windows build under Wine: 10,000 and 100,000 files of
#      1 KiB, first build and verification (the time of the operation inside the host, without
#      Wine's start of the process), peak memory, and the ratios Wine/Linux and 100,000/10,000;
#   5. a manifest whose NextFile and NextFileExc read 2147483647, with ten entries: verification
#      on the native, sanitizer, win32 and win64 builds.
#
# The figures of the latest run are in the README.
# usage: bench/manifest_bench.sh [native build (build/native)] [Windows build (build/win64)] [rounds (5)]
#        [sanitizer build (build/asan)] [32-bit Windows build (build/win32)]
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:-build/native}
windows=${2:-build/win64}
rounds=${3:-5}
asan=${4:-build/asan}
win32=${5:-build/win32}
host=$native/manifest_host
[ -x "$host" ] || { echo "manifest_bench: build $host first (cmake --preset native)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korval-manifest-bench.XXXXXX")
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all KORVAL_MANIFEST_TIMES=1
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work" "$host" "$windows/manifest_host.exe" "$rounds" "$asan/manifest_host" \
  "$win32/manifest_host.exe" <<'PY'
import functools, os, shutil, statistics, subprocess, sys, time

print = functools.partial(print, flush=True)

work, host, winhost, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
asanhost, win32host = sys.argv[5], sys.argv[6]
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

def inside(command):
    """The operation's own time, as the host reports it (Wine's start and end left out), and the
    first output line."""
    run = subprocess.run(command, check=True, capture_output=True, text=True)
    seconds = [l for l in run.stderr.replace("\r", "").split("\n") if l.startswith("seconds ")]
    return float(seconds[-1].split()[1]), run.stdout.replace("\r", "").split("\n")[0]

def inside_peak(command):
    """The peak memory in KiB the host reports of its own process."""
    run = subprocess.run(command, check=True, capture_output=True, text=True)
    peaks = [l for l in run.stderr.replace("\r", "").split("\n") if l.startswith("peak ")]
    return int(peaks[-1].split()[1])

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

# 4. Side by side: the Linux build and the Windows build under Wine on the same trees of 1 KiB
#    files, first build and verification; peak memory of each build as the process reports it
#    (for Wine, beside the peak of a run that builds an empty folder, which is Wine's own).
if not os.path.exists(winhost):
    print("wine: no %s, skipped" % winhost)
    sys.exit(0)
quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
subprocess.run(["wineboot", "-i"], **quiet)
subprocess.run(["wineserver", "-p"], **quiet)  # one server for every run below
def winfolder(path):
    return "Z:" + path.replace("/", "\\") + "\\"
empty = os.path.join(work, "empty")
os.makedirs(empty)
wine_base = inside_peak(["wine", winhost, "build", winfolder(empty)])
print("side by side, files of 1 KiB (%s under Wine; the operation's own time, median of 3 runs "
      "for 10,000 files, one run for 100,000):" % winhost)
print("  %8s %10s %10s %10s %10s %12s %12s" % ("files", "Linux bld", "Wine bld", "Linux vfy",
      "Wine vfy", "Linux MiB", "Wine MiB"))
side = {}
for count in (10000, 100000):
    tree = os.path.join(work, "s%d" % count)
    names = make_tree(tree, count, 1024)
    warm(names)
    runs = 3 if count == 10000 else 1
    got = {"lb": [], "wb": [], "lv": [], "wv": []}
    for r in range(runs):
        for side_name in (("l", "w") if r % 2 == 0 else ("w", "l")):
            reset_manifest(tree)
            if side_name == "l":
                command, folder = [host], tree + "/"
            else:
                command, folder = ["wine", winhost], winfolder(tree)
            t, out = inside(command + ["build", folder]); assert out == str(count + 1), out
            got[side_name + "b"].append(t)
            t, out = inside(command + ["verify", folder]); assert out == str(count), out
            got[side_name + "v"].append(t)
    reset_manifest(tree)
    linux_peak = inside_peak([host, "build", tree + "/"])
    reset_manifest(tree)
    wine_peak = inside_peak(["wine", winhost, "build", winfolder(tree)])
    med = {k: statistics.median(v) for k, v in got.items()}
    side[count] = med
    print("  %8d %10.3f %10.3f %10.3f %10.3f %12.1f %12.1f" % (count, med["lb"], med["wb"],
          med["lv"], med["wv"], linux_peak / 1024, wine_peak / 1024))
    shutil.rmtree(tree)
print("  peak memory as each process reports its own (working set under Wine, VmHWM on Linux); "
      "an empty folder built under Wine: %.1f MiB" % (wine_base / 1024))
print("  Wine / Linux at 10,000 files: build %.2fx, verify %.2fx" % (
    side[10000]["wb"] / side[10000]["lb"], side[10000]["wv"] / side[10000]["lv"]))
for who, b, v in (("Linux", "lb", "lv"), ("Wine", "wb", "wv")):
    print("  %s 100,000 / 10,000: build %.2fx, verify %.2fx" % (
        who, side[100000][b] / side[10000][b], side[100000][v] / side[10000][v]))

# 4. A manifest whose NextFile and NextFileExc read 2147483647, with ten entries and one
#    excluded: verification on every build at hand.
tree = os.path.join(work, "huge")
make_tree(tree, 10, 100)
with open(os.path.join(tree, "MANIFEST.TXT"), "wb") as out:
    out.write(settings.replace(b"Exclude=", b"Exclude=file000000.bin"))
_, out = timed([host, "build", tree + "/"]); assert out == "10", out
text = open(os.path.join(tree, "MANIFEST.TXT"), "rb").read()
text = text.replace(b"NextFile=10", b"NextFile=2147483647")
text = text.replace(b"NextFileExc=2", b"NextFileExc=2147483647")
open(os.path.join(tree, "MANIFEST.TXT"), "wb").write(text)
print("NextFile=2147483647 and NextFileExc=2147483647, ten entries: verification")
for name, command, folder in (
        ("native", [host], tree + "/"),
        ("asan", [asanhost], tree + "/"),
        ("win32", ["wine", win32host], winfolder(tree)),
        ("win64", ["wine", winhost], winfolder(tree))):
    if not os.path.exists(command[-1]):
        print("  %-6s no %s, skipped" % (name, command[-1]))
        continue
    wall, _ = timed(command + ["verify", folder])
    t, out = inside(command + ["verify", folder]); assert out == "10", (name, out)
    print("  %-6s %.3f s (result %s; %.3f s with the process's start and end)" % (name, t, out,
          wall))
shutil.rmtree(tree)
PY
