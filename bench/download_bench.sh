#!/usr/bin/env bash
# DownloadDataHTTPGetIP side by side with curl: both download the same file from nginx on loopback
# inside a private network namespace, alternating round by round. Prints the median wall and CPU
# times, their ratios and the peak memory of both for
#   - 10 MiB and 512 MiB without a sidecar, against curl -s -0 -o;
#   - 512 MiB and 5 GiB with a sidecar, against curl -s -0 -o followed by md5sum of the file;
# the peak memory of the library's downloads at 10 MiB, 512 MiB and 5 GiB; and checks one 3 GiB
# download with a sidecar: the body arrives whole, md5sum -c accepts its sidecar, the code 16
# positions are never negative and never fall, the last is the range plus the head's bytes (both
# scaled alike), and GetTransferProgress gives the whole body of the whole length at the end.
# The files served are sparse (truncate -s), so only the downloaded copies take room: one at a
# time, each removed after its round. 5 GiB needs 6 GiB free where TMPDIR points.
# usage: bench/download_bench.sh [rounds]      (needs build/native, nginx, curl, /usr/bin/time)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
if [ "${KORVAL_IN_NETNS:-}" != 1 ]; then
  exec tests/support/netns-run "$0" "$@"
fi
rounds=${1:-5}
[ "$rounds" -ge 5 ] || { echo "download_bench: at least 5 rounds" >&2; exit 1; }
driver=$top/build/native/peer_get
[ -x "$driver" ] || { echo "download_bench: build the native preset first" >&2; exit 1; }

work=$(mktemp -d -p "${TMPDIR:-/var/tmp}")
trap 'kill $(cat "$work/nginx/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/temp" "$work/ours" "$work/curl"
truncate -s $((10 << 20)) "$work/www/small.bin"
truncate -s $((512 << 20)) "$work/www/large.bin"
truncate -s $((3 << 30)) "$work/www/three.bin"
truncate -s $((5 << 30)) "$work/www/huge.bin"
cp "$driver" "$work/ours/"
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

free_kib() { df -Pk "$work" | awk 'NR == 2 {print $4}'; }

# One timed run: wall seconds, CPU seconds, peak resident KiB (of the largest process).
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>&1
  read -r wall user sys rss < "$work/time.txt"
  echo "$wall $(echo "$user + $sys" | bc -l) $rss"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# The signature of the file served, once: what every downloaded copy and sidecar must show.
declare -A signature
served_signature() {
  [ -n "${signature[$1]:-}" ] || signature[$1]=$(md5sum < "$work/www/$1" | cut -d' ' -f1)
  echo "${signature[$1]}"
}

declare -A peak
# $1: file served; $2: 0 or 1 (sidecar); $3: label
compare() {
  local file=$1 flag=$2 label=$3 stem=${1%.bin}
  : > "$work/ours.txt"; : > "$work/curl.txt"
  for round in $(seq "$rounds"); do
    rm -f "$work/ours/$file" "$work/ours/$stem.MD5" "$work/curl/$file"
    measure "$work/ours/peer_get" 127.0.0.1 "/$file" "$flag" >> "$work/ours.txt"
    [ "$(stat -c %s "$work/ours/$file")" = "$(stat -c %s "$work/www/$file")" ] ||
      { echo "download_bench: $file arrived with another size" >&2; exit 1; }
    if [ "$flag" = 1 ]; then
      [ "$(cut -c1-32 "$work/ours/$stem.MD5")" = "$(served_signature "$file")" ] ||
        { echo "download_bench: $stem.MD5 does not vouch for $file" >&2; exit 1; }
    fi
    rm -f "$work/ours/$file" "$work/ours/$stem.MD5"
    if [ "$flag" = 1 ]; then
      measure sh -c 'curl -s -0 -o "$1" "$2" && md5sum "$1"' sh "$work/curl/$file" \
        "http://127.0.0.1/$file" >> "$work/curl.txt"
    else
      measure curl -s -0 -o "$work/curl/$file" "http://127.0.0.1/$file" >> "$work/curl.txt"
    fi
    rm -f "$work/curl/$file"
  done
  local ow oc om cw cc cm peer
  ow=$(cut -d' ' -f1 "$work/ours.txt" | median); oc=$(cut -d' ' -f2 "$work/ours.txt" | median)
  om=$(cut -d' ' -f3 "$work/ours.txt" | sort -n | tail -1)
  cw=$(cut -d' ' -f1 "$work/curl.txt" | median); cc=$(cut -d' ' -f2 "$work/curl.txt" | median)
  cm=$(cut -d' ' -f3 "$work/curl.txt" | sort -n | tail -1)
  peer=curl; [ "$flag" = 1 ] && peer="curl + md5sum"
  peak[$label]=$om
  printf '%s (%d rounds, medians): wall %.3f s vs %s %.3f s = %.2fx; CPU %.3f s vs %.3f s = %.2fx; peak memory %d KiB vs %s %d KiB\n' \
    "$label" "$rounds" "$ow" "$peer" "$cw" "$(echo "$ow / $cw" | bc -l)" "$oc" "$cc" \
    "$(echo "$oc / ($cc + 0.0001)" | bc -l)" "$om" "$peer" "$cm"
}

compare small.bin 0 "10 MiB, no sidecar"
compare large.bin 0 "512 MiB, no sidecar"
compare large.bin 1 "512 MiB, sidecar"
if [ "$(free_kib)" -gt $((6 << 20)) ]; then
  compare huge.bin 1 "5 GiB, sidecar"
else
  echo "5 GiB, sidecar: skipped, less than 6 GiB free in $work"
fi
printf 'peak memory of the library'"'"'s downloads: 10 MiB %s KiB, 512 MiB %s KiB (with sidecar %s KiB), 5 GiB %s KiB\n' \
  "${peak[10 MiB, no sidecar]}" "${peak[512 MiB, no sidecar]}" "${peak[512 MiB, sidecar]}" \
  "${peak[5 GiB, sidecar]:-skipped}"

# 3 GiB: past 2 GiB and past 32 bits' worth of a signed position.
if [ "$(free_kib)" -gt $((4 << 20)) ]; then
  head_bytes=$(curl -s -0 -D - -o /dev/null "http://127.0.0.1/three.bin" | wc -c)
  out=$(KORVAL_TEST_PROGRESS=1 "$work/ours/peer_get" 127.0.0.1 /three.bin 1)
  status=ok
  [ "$(stat -c %s "$work/ours/three.bin")" = $((3 << 30)) ] || status="the body differs in size"
  (cd "$work/ours" && md5sum -c --status three.MD5) || status="md5sum -c refuses three.MD5"
  range=$(((3 << 30) / 2)) last=$((((3 << 30) + head_bytes) / 2))
  case "$out" in
    *"result 1"*"negative 0, falling 0, last $last of $range, figures $((3 << 30)) of $((3 << 30)), running 0"*) ;;
    *) status="unexpected progress: $out" ;;
  esac
  echo "3 GiB, sidecar: $status (${out##*progress }; head $head_bytes bytes)"
  rm -f "$work/ours/three.bin" "$work/ours/three.MD5"
  [ "$status" = ok ] || exit 1
else
  echo "3 GiB, sidecar: skipped, less than 4 GiB free in $work"
fi
