#!/bin/sh
# wine-run against stand-ins for Wine's loader and server: a run that fails with one of Wine's own
# failures in its output goes once more, said on standard error and in the reruns log; a run that
# fails in any other way, or passes, goes once and keeps its status; output passes through in its
# order; a program left hanging when the run's wineserver ends is ended and run again, on a server
# started anew; signals reach the program, and killing wine-run ends it.
# usage: wine_run_test.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
cleanup() {
  for pid in $(cat "$work"/server/pid* 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  # Servers that wine-run started again are in no pid file of ours once a later one replaced them.
  pkill -f "^/bin/sh $work/bin/wineserver" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/bin" "$work/server"
cd "$work"

# The loader: `wine PROGRAM MODE TEXT STATUS [LATER]` counts its runs in PROGRAM. Its first run
# prints "first run" and TEXT and ends with STATUS (MODE plain), or lines to standard output and
# error in turn and then TEXT (MODE mixed); or ends the run's wineserver,
# leaving TEXT in the server's log, and hangs (MODE server); or hangs (MODE hang); or prints
# "first run", ends the server and then itself with STATUS (MODE ends); or leaves a program holding
# its output open and prints "first run" (MODE stray); or ends with STATUS, printing nothing (MODE
# silent); or ends the server and then itself with STATUS, printing nothing (MODE quietends); or
# prints "first run" and TEXT, a crash's report, and ends with STATUS (MODE crash). A
# later run
# prints "second run" and ends with LATER (0 unless given).
cat > "$work/bin/wine" <<'EOF'
#!/bin/sh
# Wine's own program, which wine-run runs on a server it started again.
[ "$1" != cmd ] || exit 0
runs=$(($(cat "$1" 2>/dev/null || echo 0) + 1))
echo "$runs" > "$1"
if [ "$runs" -gt 1 ]; then
  echo "second run"
  exit "${5:-0}"
fi
case "$2" in
  plain) echo "first run"; printf '%s\n' "$3" >&2; exit "$4" ;;
  mixed) i=0; while [ $i -lt 200 ]; do i=$((i + 1)); echo "out $i"; echo "err $i" >&2; done
         printf '%s\n' "$3" >&2; exit "$4" ;;
  server) printf '%s\n' "$3" >> "$KORVAL_WINESERVER/log"
          kill "$(cat "$KORVAL_WINESERVER/pid")"; exec sleep 60 ;;
  hang) echo $$ > "$1.pid"; exec sleep 60 ;;
  ends) echo "first run"; kill "$(cat "$KORVAL_WINESERVER/pid")"; exit "$4" ;;
  stray) sleep 30 & echo $! > "$1.pid"; echo "first run"; exit "$4" ;;
  silent) exit "$4" ;;
  quietends) kill "$(cat "$KORVAL_WINESERVER/pid")"; sleep 1; exit "$4" ;;
  crash) echo "first run"; printf '%s\n' "$3" >&2; exit "$4" ;;
esac
EOF
# The server: `wineserver -p` leaves one of this prefix in the background, as Wine's does.
cat > "$work/bin/wineserver" <<'EOF'
#!/bin/sh
if [ "$*" = -p ]; then "$0" -p -f </dev/null >/dev/null & exit 0; fi
while :; do sleep 0.2; done
EOF
chmod 755 "$work/bin/wine" "$work/bin/wineserver"
PATH=$work/bin:$PATH
export WINEPREFIX=$work/prefix KORVAL_WINE_RERUNS=$work/reruns.log KORVAL_WINESERVER=$work/server

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
cases=0
# wine_run ARGUMENTS...: runs wine-run on a fresh program; status, runs, out, err.
wine_run() {
  cases=$((cases + 1))
  program=$work/program$cases
  "$here/wine-run" "$program" "$@" >"$work/out" 2>"$work/err" && status=0 || status=$?
  runs=$(cat "$program" 2>/dev/null || echo 0)
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
# Whether a process runs (a zombie, not yet reaped by its new parent, has ended).
running() { [ -n "$1" ] && [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
reruns() { [ -f "$KORVAL_WINE_RERUNS" ] && wc -l < "$KORVAL_WINE_RERUNS" || echo 0; }

# Each of Wine's own failures: once more, and the second run's status is the run's.
for text in "wine client error:0: recvmsg: Connection reset by peer" \
  "Application could not be started, or no application associated with the specified file." \
  "ShellExecuteEx failed: Internal error." \
  "wineserver64: server/fd.c:1644: set_fd_events: Assertion \`poll_users[user] == fd' failed." \
  "wineserver: server/fd.c:1644: set_fd_events: Assertion 'poll_users[user] == fd' failed." \
  "wineserver64: server/sock.c:1460: sock_get_poll_events: Assertion \`sock->obj.ops == &sock_ops' failed."; do
  before=$(reruns)
  wine_run plain "$text" 1
  [ "$status:$runs" = 0:2 ] || fail "$text: status $status after $runs runs, not 0 after 2"
  [ "$out" = "first run
second run" ] || fail "$text: stdout $out"
  case "$err" in
    "$text
wine-run: Wine's own failure ($text); running again: wine $program plain "*) ;;
    *) fail "$text: stderr $err" ;;
  esac
  [ "$(reruns)" = $((before + 1)) ] && grep -qF "$text; ran again: wine $program" "$KORVAL_WINE_RERUNS" ||
    fail "$text: not in the reruns log"
done
wine_run plain "wine client error:7f: recvmsg: Connection reset by peer" 1 6
[ "$status:$runs" = 6:2 ] || fail "a second run that fails: status $status after $runs runs, not 6 after 2"

# Anything else goes once, its status and output as they are.
before=$(reruns)
for text in "korval: recvmsg: Connection reset by peer" "the application could not be started" \
  "wine: could not load kernel32.dll, status c0000135" \
  "frame_tests.exe: src/frame/text.cpp:10: Find: Assertion \`at < size' failed." \
  "wineserver: server/fd.c:1644: set_fd_events: all is well" ""; do
  for want in 1 3 255; do
    wine_run plain "$text" "$want"
    [ "$status:$runs" = "$want:1" ] || fail "'$text' $want: status $status after $runs runs"
    [ "$out" = "first run" ] && [ "$err" = "$text" ] || fail "'$text' $want: output $out / $err"
  done
done
wine_run plain "wine client error:0: recvmsg: Connection reset by peer" 0
[ "$status:$runs" = 0:1 ] || fail "a Wine failure text in a run that passed: status $status after $runs runs"
[ "$(reruns)" = "$before" ] || fail "the reruns log grew for runs that were not run again"

# A run that ends non-zero before printing anything never started: once more. One that printed
# nothing and passed goes once.
wine_run silent "" 1
[ "$status:$runs" = 0:2 ] || fail "a silent failure: status $status after $runs runs, not 0 after 2"
case "$err" in
  "wine-run: Wine's own failure (the program ended with status 1 before printing anything); running again: "*) ;;
  *) fail "a silent failure: stderr $err" ;;
esac
wine_run silent "" 0
[ "$status:$runs" = 0:1 ] || fail "a silent pass: status $status after $runs runs"

# A crash of the program is its own: it fails the run even where Wine ends it with status 0, and
# it is never run again, a Wine failure text beside it or not.
crash="wine: Unhandled page fault on read access to 00000000041F0000 at address 0000000140032E90 (thread 03d8), starting debugger..."
before=$(reruns)
for want in 0 5; do
  wine_run crash "$crash" "$want"
  [ "$status:$runs" = "$([ "$want" = 0 ] && echo 70 || echo "$want"):1" ] ||
    fail "a crash, status $want: status $status after $runs runs"
  case "$err" in
    *"wine-run: the program crashed (wine: Unhandled page fault"*) ;;
    *) fail "a crash, status $want: stderr $err" ;;
  esac
done
wine_run crash "Unhandled exception: page fault on read access to 0x00000000041f0000 in 64-bit code
wine client error:0: recvmsg: Connection reset by peer" 1
[ "$status:$runs" = 1:1 ] || fail "a crash beside a Wine failure text: status $status after $runs runs"
[ "$(reruns)" = "$before" ] || fail "a crash was run again"

# Output a program left to a background program of its own (as Wine's are) is taken in full, and
# wine-run does not wait for that program to end.
started=$(date +%s%N)
wine_run stray "" 0
took=$((($(date +%s%N) - started) / 1000000))
kill "$(cat "$program.pid")" 2>/dev/null || true
[ "$status:$out" = "0:first run" ] || fail "output held open: status $status, stdout $out"
[ "$took" -le 1500 ] || fail "output held open: wine-run took $took ms"

# Standard output and error into one file keep their order, the notice after the first run.
"$here/wine-run" "$work/merged" mixed "ShellExecuteEx failed: Internal error." 1 >"$work/out" 2>&1 ||
  fail "merged output: status $?"
expected=$(i=0; while [ $i -lt 200 ]; do i=$((i + 1)); echo "out $i"; echo "err $i"; done
  printf '%s\n' "ShellExecuteEx failed: Internal error." "wine-run: Wine's own failure (" "second run")
[ "$(sed 's/^\(wine-run: Wine.s own failure (\).*/\1/' "$work/out")" = "$expected" ] ||
  fail "merged output out of order: $(head -c 300 "$work/out")"

# A server that is not persistent ends with its last program: no failure of Wine's.
mkdir -p "$WINEPREFIX"
wineserver -p0 -f </dev/null >/dev/null 2>&1 &
echo $! > "$work/server/pid"
wine_run ends "" 3
[ "$status:$runs" = 3:1 ] || fail "a server that was not persistent ended: status $status after $runs runs"
# A persistent one that ends under a program that fails is Wine's failure.
wineserver -p -f </dev/null >/dev/null 2>&1 &
echo $! > "$work/server/pid"
wine_run ends "" 3
[ "$status:$runs" = 0:2 ] || fail "the server ended under a failing program: status $status after $runs runs"
# One that ends with status 0 after the server ended under it, having printed nothing, never said
# how it ended: Wine's failure too. (One that printed, as above with status 0, is believed.)
wineserver -p -f </dev/null >/dev/null 2>&1 &
echo $! > "$work/server/pid"
wine_run quietends "" 0 0
[ "$status:$runs" = 0:2 ] || fail "the server ended under a silent program: status $status after $runs runs"
wineserver -p -f </dev/null >/dev/null 2>&1 &
echo $! > "$work/server/pid"
wine_run ends "" 0 5
[ "$status:$runs" = 0:1 ] || fail "a program that printed and ended 0 ran again: status $status after $runs runs"
# A program that hangs after the run's wineserver ended is ended, and runs again on a new server
# (the one wine-run started after the last case).
started=$(date +%s)
wine_run server \
  "wineserver64: server/fd.c:1644: set_fd_events: Assertion \`poll_users[user] == fd' failed."
took=$(($(date +%s) - started))
[ "$status:$runs" = 0:2 ] || fail "server ended: status $status after $runs runs: $err"
[ "$took" -le 15 ] || fail "server ended: the hung run took $took s to end"
case "$err" in
  "wine-run: Wine's own failure (its wineserver, pid "*", ended: wineserver64: server/fd.c:1644: set_fd_events: Assertion"*"; running again: "*) ;;
  *) fail "server ended: stderr $err" ;;
esac
pid=$(cat "$work/server/pid")
running "$pid" && [ "$(cat "/proc/$pid/comm")" = wineserver ] ||
  fail "server ended: no new server (pid file: $pid)"
# A program that merely hangs, its server alive, is left to its own time-out.
"$here/wine-run" "$work/waits" hang >/dev/null 2>&1 &
runner=$!
sleep 7
running "$runner" || fail "a hanging program with its server alive was ended"
kill -TERM "$runner"
wait "$runner" 2>/dev/null && status=0 || status=$?
[ "$status" = 143 ] || fail "SIGTERM to wine-run: status $status, not 143"
sleep 0.5
! running "$(cat "$work/waits.pid")" || fail "SIGTERM to wine-run did not reach the program"

# Killed, even by SIGKILL, wine-run takes the program with it.
"$here/wine-run" "$work/killed" hang >/dev/null 2>&1 &
runner=$!
for _ in $(seq 50); do [ -s "$work/killed.pid" ] && break; sleep 0.1; done
kill -KILL "$runner"
wait "$runner" 2>/dev/null || true
sleep 0.5
! running "$(cat "$work/killed.pid")" || fail "SIGKILL to wine-run left the program running"

# A program ended by a signal ends wine-run by the same signal.
printf '#!/bin/sh\nkill -USR1 $$\n' > "$work/bin/wine"
python3 -c 'import subprocess, sys; sys.exit(subprocess.run(sys.argv[1:]).returncode != -10)' \
  "$here/wine-run" "$work/signalled" || fail "a program ended by SIGUSR1: wine-run did not end so"

if [ "$failures" -gt 0 ]; then
  echo "wine_run_test.sh: $failures failures" >&2
  exit 1
fi
echo "wine_run_test.sh: $cases runs through wine-run as expected"
