#!/usr/bin/env bash
# SHA-256 side by side with its peers, in one run:
#   1. the engine (the path this processor takes, and the portable one) against OpenSSL's EVP
#      SHA-256 and our MD5 at 16 KiB and 1 MiB (build/native/sha256_bench);
#   2. SHA256SigFromFile on a 1 GiB page-cached file against sha256sum and MD5SigFromFile,
#      alternating round by round; with Windows builds named, also korval.exe sha256 and md5 on
#      the same file under Wine (one wineserver kept up for the rounds);
#   3. a 512 MiB download from nginx on loopback (inside a private network namespace) with a
#      SHA-256 sidecar against the same download without one (and with an MD5 sidecar, for
#      comparison), alternating, each sidecar checked with sha256sum -c or against md5sum.
# Prints the medians and the ratios.
# usage: bench/sha256_bench.sh [rounds (9)] [Windows build folders...]
#        (needs build/native with the benchmarks, nginx, sha256sum, md5sum; 1.6 GiB in TMPDIR)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if [ "${KORVAL_IN_NETNS:-}" != 1 ]; then
  exec tests/support/netns-run "$0" "$@"
fi
rounds=${1:-9}
shift || true
windows=("$@")
native=$top/build/native
for tool in sha256_bench sha256_sign_file md5_sign_file peer_get; do
  [ -x "$native/$tool" ] || { echo "sha256_bench: build $native/$tool first" >&2; exit 1; }
done
for build in "${windows[@]}"; do
  [ -f "$build/korval.exe" ] && [ -f "$build/KORVAL.DLL" ] ||
    { echo "sha256_bench: build $build/korval.exe and KORVAL.DLL first" >&2; exit 1; }
done

work=$(mktemp -d -p "${TMPDIR:-/var/tmp}")
cleanup() {
  kill "$(cat "$work/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  for build in "${windows[@]}"; do
    WINEPREFIX=$work/wine-$(basename "$build") wineserver -k 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== 1. the engine, 16 KiB and 1 MiB messages"
"$native/sha256_bench" --benchmark_color=false 2>&1 | sed -n '/^SHA-256 engine/,$p'

echo
echo "== 2. a 1 GiB file, page-cached"
file=$work/signed-1GiB.bin
head -c $((1 << 30)) /dev/urandom >"$file"
cat "$file" >/dev/null
expected=$(sha256sum "$file" | cut -d' ' -f1)
[ "$("$native/sha256_sign_file" "$file" | cut -d' ' -f1)" = "$expected" ] ||
  { echo "sha256_bench: SHA256SigFromFile and sha256sum differ" >&2; exit 1; }
declare -a wine_sides=()
for build in "${windows[@]}"; do
  name=$(basename "$build")
  export WINEPREFIX=$work/wine-$name WINEDEBUG=-all
  wineboot -i >/dev/null 2>&1 || true
  wineserver -p || true # kept up, so each round's start is Wine's start, not a prefix's
  mkdir -p "$work/$name" && cp "$build/korval.exe" "$build/KORVAL.DLL" "$work/$name/"
  got=$(wine "$work/$name/korval.exe" sha256 "Z:$file" | tr -d '\r' | cut -c1-64)
  [ "$got" = "$expected" ] || { echo "sha256_bench: $name korval.exe sha256 gives $got" >&2; exit 1; }
  wine_sides+=("$name")
  unset WINEPREFIX
done
python3 - "$rounds" "$file" "$native" "$work" "${wine_sides[@]}" <<'PY'
import os, statistics, subprocess, sys, time
rounds, path, native, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
wine = sys.argv[5:]
commands = {"sha256sum": (["sha256sum", path], None),
            "SHA256SigFromFile": ([f"{native}/sha256_sign_file", path], None),
            "MD5SigFromFile": ([f"{native}/md5_sign_file", path], None)}
for name in wine:
    env = dict(os.environ, WINEPREFIX=f"{work}/wine-{name}", WINEDEBUG="-all")
    exe = f"{work}/{name}/korval.exe"
    commands[f"{name} korval sha256"] = (["wine", exe, "sha256", "Z:" + path], env)
    commands[f"{name} korval md5"] = (["wine", exe, "md5", "Z:" + path], env)
    commands[f"{name} korval --version"] = (["wine", exe, "--version"], env)
times = {name: [] for name in commands}

def run(name):
    argv, env = commands[name]
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start

for name in commands:  # warm-up
    run(name)
for i in range(rounds):
    order = list(commands) if i % 2 == 0 else list(reversed(commands))
    for name in order:
        times[name].append(run(name))
m = {name: statistics.median(t) for name, t in times.items()}
print("%-28s %9s %9s %9s   (%d rounds)" % ("1 GiB file", "median s", "min s", "max s", rounds))
for name, t in times.items():
    print("%-28s %9.3f %9.3f %9.3f" % (name, m[name], min(t), max(t)))
print("SHA256SigFromFile time / sha256sum's time: %.3fx (goal <= 0.6x)"
      % (m["SHA256SigFromFile"] / m["sha256sum"]))
print("SHA256SigFromFile throughput / MD5SigFromFile's: %.3fx" % (m["MD5SigFromFile"] / m["SHA256SigFromFile"]))
for name in wine:
    start = m[f"{name} korval --version"]
    s, d = m[f"{name} korval sha256"], m[f"{name} korval md5"]
    print(f"{name} under Wine (korval.exe, start-up {start:.3f} s): sha256 {s:.3f} s, md5 {d:.3f} s; "
          f"SHA-256 less start-up / sha256sum's time {(s - start) / m['sha256sum']:.3f}x, "
          f"SHA-256 throughput / MD5's {(d - start) / (s - start):.3f}x")
PY
rm -f "$file"

echo
echo "== 3. a 512 MiB download from nginx, with a SHA-256 sidecar and without"
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/temp" "$work/ours"
truncate -s $((512 << 20)) "$work/www/large.bin"
cp "$native/peer_get" "$work/ours/"
user_line=
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:80; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
sleep 0.5
served=$(sha256sum < "$work/www/large.bin" | cut -d' ' -f1)
seconds() { /usr/bin/time -f "%e" -o "$work/time.txt" "$@" >/dev/null 2>&1; cat "$work/time.txt"; }
: > "$work/sha256.txt"; : > "$work/md5.txt"; : > "$work/none.txt"
# One download: $1 the side (sha256, md5 or none); its sidecar is checked, then removed.
download() {
  local side=$1
  rm -f "$work/ours/large.bin" "$work/ours/large.bin.sha256" "$work/ours/large.MD5"
  case $side in
    sha256)
      KORVAL_TEST_SIDECAR_KINDS=2 seconds "$work/ours/peer_get" 127.0.0.1 /large.bin 1 >> "$work/sha256.txt"
      (cd "$work/ours" && sha256sum -c --status large.bin.sha256) &&
        [ "$(cut -c1-64 "$work/ours/large.bin.sha256")" = "$served" ] && [ ! -e "$work/ours/large.MD5" ] ||
        { echo "sha256_bench: large.bin.sha256 does not vouch for large.bin" >&2; exit 1; } ;;
    md5)
      KORVAL_TEST_SIDECAR_KINDS=1 seconds "$work/ours/peer_get" 127.0.0.1 /large.bin 1 >> "$work/md5.txt"
      [ "$(cut -c1-32 "$work/ours/large.MD5")" = "$served_md5" ] ||
        { echo "sha256_bench: large.MD5 does not vouch for large.bin" >&2; exit 1; } ;;
    none)
      seconds "$work/ours/peer_get" 127.0.0.1 /large.bin 0 >> "$work/none.txt"
      [ ! -e "$work/ours/large.bin.sha256" ] && [ ! -e "$work/ours/large.MD5" ] ||
        { echo "sha256_bench: a sidecar without the flag" >&2; exit 1; } ;;
  esac
  [ "$(stat -c %s "$work/ours/large.bin")" = $((512 << 20)) ] ||
    { echo "sha256_bench: large.bin arrived with another size" >&2; exit 1; }
}
served_md5=$(md5sum < "$work/www/large.bin" | cut -d' ' -f1)
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then order="sha256 none md5"; else order="md5 none sha256"; fi
  for side in $order; do download "$side"; done
done
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
sha=$(median < "$work/sha256.txt"); md5=$(median < "$work/md5.txt"); none=$(median < "$work/none.txt")
printf '512 MiB (%d rounds, median wall): SHA-256 sidecar %.3f s, no sidecar %.3f s: %.3fx (goal <= 1.05x); MD5 sidecar %.3f s: %.3fx\n' \
  "$rounds" "$sha" "$none" "$(echo "$sha / $none" | bc -l)" "$md5" "$(echo "$md5 / $none" | bc -l)"
for side in sha256 none md5; do echo "  $side: $(tr '\n' ' ' < "$work/$side.txt")"; done
