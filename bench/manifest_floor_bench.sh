#!/usr/bin/env bash
# ManifestTools build and verification beside their floor and hashdeep, in one run, on a
# page-cached tree of 10 folders (named in Folders) of files of 0 to 24,000 bytes:
#   10,000 files (10 x 1,000, about 120 MB) and 100,000 files (10 x 10,000, about 1.2 GB);
#   on 1, 4 and all the processors this process may use (taskset for every command alike: the
#   library at its setting at load, one worker per processor; the floor and hashdeep -j with the
#   same count);
#   medians of ROUNDS rounds after one round that warms up, the commands of a round in alternating
#   order.
# The commands: floor_manifest (list the tree, then open, read in 64 KiB blocks, hash with
# OpenSSL's MD5 and close each file on that many threads), the build from a manifest that holds
# only the settings, the rebuild over the manifest of the build before, the verification,
# `hashdeep -c md5 -r -j N` and its audit `-a -k` against a list made once.
# usage: bench/manifest_floor_bench.sh [native build (build/native)] [rounds (5)] [file counts (10000,100000)]
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:-build/native}
rounds=${2:-5}
counts=${3:-10000,100000}
for program in manifest_host floor_manifest; do
  [ -x "$native/$program" ] || { echo "manifest_floor_bench: build $native/$program first (cmake --preset native)" >&2; exit 1; }
done
command -v hashdeep >/dev/null || { echo "manifest_floor_bench: hashdeep is missing (apt-get install hashdeep)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/korval-manifest-floor.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$native/manifest_host" "$native/floor_manifest" "$rounds" "$counts" <<'PY'
import functools, os, random, shutil, statistics, subprocess, sys, time

print = functools.partial(print, flush=True)
work, host, floor, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
file_counts = [int(c) for c in sys.argv[5].split(",")]
folders = ["sub%02d" % i for i in range(10)]
settings = ("[PRODUCT]\r\nFolders=%s\r\nExclude=\r\n" % ",".join(folders)).encode()

def make_tree(path, per_folder):
    rng = random.Random(38)
    block = os.urandom(24000 + 65536)
    total = 0
    os.makedirs(path)
    for f in folders:
        os.makedirs(os.path.join(path, f))
        for i in range(per_folder):
            size, at = rng.randint(0, 24000), rng.randint(0, 65536)
            with open(os.path.join(path, f, "file%06d.bin" % i), "wb") as out:
                out.write(block[at:at + size])
            total += size
    return total

def reset_manifest(path):
    with open(os.path.join(path, "MANIFEST.TXT"), "wb") as out:
        out.write(settings)

def run(command):
    start = time.perf_counter()
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return time.perf_counter() - start, out.split("\n")[0]

processors = sorted(os.sched_getaffinity(0))
cores = sorted({c for c in (1, 4) if c < len(processors)} | {len(processors)})
print("processors: %s (all = %d)" % (",".join(map(str, processors)), len(processors)))
medians = {}
for count in file_counts:
    tree = os.path.join(work, "t%d" % count)
    total = make_tree(tree, count // len(folders))
    reset_manifest(tree)
    run([host, "build", tree + "/"])
    known = os.path.join(work, "known.txt")
    with open(known, "w") as out:
        subprocess.run(["hashdeep", "-c", "md5", "-r", tree], check=True, stdout=out)
    print("%d files, %.0f MB, page-cached; median of %d alternating rounds, seconds:" % (
        count, total / 1e6, rounds))
    print("  %5s %7s %7s %7s %7s %9s %11s | %11s %12s %12s %15s %16s" % (
        "cores", "floor", "build", "rebuild", "verify", "hashdeep", "hashdeep -a",
        "build/floor", "verify/floor", "build/hd", "verify/hd -a", "rebuild/floor"))
    for n in cores:
        pin = ["taskset", "-c", ",".join(str(p) for p in processors[:n])]
        jobs = ["-j", str(n)]
        times = {k: [] for k in ("floor", "build", "rebuild", "verify", "hashdeep", "audit")}
        seen = set()
        for r in range(rounds + 1):
            order = list(times) if r % 2 == 0 else list(reversed(list(times)))
            for what in order:
                if what == "floor":
                    t, out = run(pin + [floor, str(n), tree] + folders)
                    seen.add(("floor", out.split()[0]))
                elif what == "build":
                    reset_manifest(tree)
                    t, out = run(pin + [host, "build", tree + "/"]); seen.add(("build", out))
                elif what == "rebuild":
                    t, out = run(pin + [host, "build", tree + "/"]); seen.add(("build", out))
                elif what == "verify":
                    t, out = run(pin + [host, "verify", tree + "/"]); seen.add(("verify", out))
                elif what == "hashdeep":
                    t, _ = run(pin + ["hashdeep", "-c", "md5", "-r"] + jobs + [tree])
                else:
                    t, _ = run(pin + ["hashdeep", "-c", "md5", "-r"] + jobs +
                               ["-a", "-k", known, tree])
                if r > 0:
                    times[what].append(t)
        expected = {("floor", str(count)), ("build", str(count + 1)), ("verify", str(count))}
        assert seen == expected, seen
        m = {k: statistics.median(v) for k, v in times.items()}
        medians[(count, n)] = m
        print("  %5d %7.3f %7.3f %7.3f %7.3f %9.3f %11.3f | %10.2fx %11.2fx %11.2fx %14.2fx %15.2fx" % (
            n, m["floor"], m["build"], m["rebuild"], m["verify"], m["hashdeep"], m["audit"],
            m["build"] / m["floor"], m["verify"] / m["floor"], m["build"] / m["hashdeep"],
            m["verify"] / m["audit"], m["rebuild"] / m["floor"]))
    shutil.rmtree(tree)
if len(file_counts) == 2:
    a, b = file_counts
    for n in cores:
        x, y = medians[(a, n)], medians[(b, n)]
        print("%d / %d files, %d cores: floor %.2fx, build %.2fx, rebuild %.2fx, verify %.2fx, "
              "hashdeep %.2fx" % (b, a, n, y["floor"] / x["floor"], y["build"] / x["build"],
                                   y["rebuild"] / x["rebuild"], y["verify"] / x["verify"],
                                   y["hashdeep"] / x["hashdeep"]))
PY
