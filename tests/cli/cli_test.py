#!/usr/bin/env python3
"""Drives the korval command as a new user types it, natively or under Wine.

usage: cli_test.py GROUP --korval PATH --library PATH --version TEXT [--wine EMULATOR]

GROUP is usage, check, md5, sha256, get or manifest. Every case runs a private copy of korval and the
library in a fresh folder (the library saves downloads beside its host), from a work folder of
its own. The network groups start their servers on 127.0.9.x port 80 and must run inside the
private network namespace (tests/support/netns-run); they re-run themselves there when not.
Exit status 0 when every case held, 1 otherwise, 77 when the library lacks the group's export.
"""

import argparse
import hashlib
import http.server
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS_RUN = os.path.join(HERE, "..", "support", "netns-run")

CHECK_ADDRESS = "127.0.9.1"
REFUSING_ADDRESS = "127.0.9.4"
SILENT_ADDRESS = "127.0.9.5"
FULL_ADDRESS = "127.0.9.6"  # check's; get has its own, the groups may run at the same time
FULL_GET_ADDRESS = "127.0.9.7"
PYTHON_ADDRESS = "127.0.9.2"
NGINX_ADDRESS = "127.0.9.3"
# Two servers that answer with redirections only, the second on a port of its own.
REDIRECT_ADDRESS = "127.0.9.8"
REDIRECT_OTHER = ("127.0.9.9", 8080)
# A server whose answers the cases script, down to the bytes and how a connection ends.
SCRIPTED_ADDRESS = "127.0.9.10"

options = None
failures = []


def fail(case, message):
    failures.append(f"{case}: {message}")
    print(f"FAILED {case}: {message}", flush=True)


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def separator():
    return "\\" if options.wine else "/"


class Run:
    def __init__(self, status, out, err, seconds):
        self.status, self.out, self.err, self.seconds = status, out, err, seconds


class Host:
    """A private copy of korval and the library, and a work folder to run it from."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="korval-cli-")
        self.bin = os.path.join(self.root, "bin")
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.bin)
        os.makedirs(self.work)
        self.korval = os.path.join(self.bin, os.path.basename(options.korval))
        shutil.copy2(options.korval, self.korval)
        library_name = "KORVAL.DLL" if options.wine else "libkorval.so.1"
        shutil.copy2(options.library, os.path.join(self.bin, library_name))
        self.own_files = sorted(os.listdir(self.bin))

    def run(self, *args, cwd=None, tty=False):
        command = ([options.wine] if options.wine else []) + [self.korval] + list(args)
        started = time.monotonic()
        if tty:
            return self._run_on_terminal(command, cwd or self.work, started)
        done = subprocess.run(command, cwd=cwd or self.work, capture_output=True, timeout=180)
        # Under Wine a program now and then fails to start on a loaded machine: it ends non-zero
        # having printed nothing of its own (at most Wine's "wine: " lines). korval always says
        # something when it fails, so such a run is made again, at most twice, and said so.
        for _ in range(2):
            if not options.wine or done.returncode == 0 or done.stdout:
                break
            raw = done.stderr.decode("utf-8", "replace").splitlines()
            if any(not l.startswith("wine: ") or "Unhandled" in l for l in raw):
                break
            print(f"cli_test: {' '.join(args)}: Wine ended it with status {done.returncode} "
                  f"before korval said anything ({' | '.join(raw) or 'no output'}); once more",
                  file=sys.stderr)
            time.sleep(1)
            done = subprocess.run(command, cwd=cwd or self.work, capture_output=True, timeout=180)
        # korval's standard output ends its lines in LF alone everywhere, as md5sum does; standard
        # error is text, CR LF on Windows.
        out = done.stdout.decode("utf-8", "replace")
        err = done.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        # Wine's own lines, and wine-run's when it ran korval again after Wine's own failure.
        err = "".join(l for l in err.splitlines(True)
                      if not l.startswith("wine: ") and not l.startswith("wine-run: "))
        return Run(done.returncode, out, err, time.monotonic() - started)

    def _run_on_terminal(self, command, cwd, started):
        import pty
        leader, follower = pty.openpty()
        process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        chunks = []
        while True:
            try:
                data = os.read(leader, 65536)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        out = process.stdout.read().decode()
        process.wait(timeout=180)
        os.close(leader)
        return Run(process.returncode, out, b"".join(chunks).decode("utf-8", "replace"),
                   time.monotonic() - started)

    def start(self, *args):
        """Starts korval without waiting for it."""
        command = ([options.wine] if options.wine else []) + [self.korval] + list(args)
        return subprocess.Popen(command, cwd=self.work, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, name, data):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def bin_left_clean(self, case):
        left = sorted(os.listdir(self.bin))
        if left != self.own_files:
            fail(case, f"korval's folder holds {left}, expected only {self.own_files}")
        for folder, _, names in os.walk(self.root):
            for name in names + [os.path.basename(folder)]:
                if name.startswith(".korval-get-") or name.startswith("NETRECV."):
                    fail(case, f"{os.path.join(folder, name)} was left behind")

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def expect(case, run, status, out=None, err=None, out_exact=None, err_empty=False):
    """status: the exit status; out/err: regular expressions searched for; out_exact: stdout."""
    ok = True
    if run.status != status:
        fail(case, f"exit status {run.status}, expected {status}")
        ok = False
    if out is not None and not re.search(out, run.out, re.M):
        fail(case, f"stdout does not match {out!r}")
        ok = False
    if out_exact is not None and run.out != out_exact:
        fail(case, f"stdout is not exactly {out_exact!r}")
        ok = False
    if err is not None and not re.search(err, run.err, re.M):
        fail(case, f"stderr does not match {err!r}")
        ok = False
    if err_empty and run.err.strip():
        fail(case, "stderr is not empty")
        ok = False
    if not ok:
        print(f"  stdout: {run.out!r}\n  stderr: {run.err!r}", flush=True)
    return ok


class FullListener:
    """A listener that never accepts, its queue filled: a further connection attempt gets no
    answer at all, as from a server whose packets are dropped."""

    def __init__(self, address):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, 80))
        self.listener.listen(0)
        self.fillers = []
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex((address, 80))
            self.fillers.append(filler)
        time.sleep(0.2)

    def close(self):
        for filler in self.fillers:
            filler.close()
        self.listener.close()


def exports(name):
    """Whether the library file exports name, from its table of exports as binutils' objdump reads
    it (the ELF dynamic symbols, the PE export names): the linker may keep a name only as the tail
    of a longer one (DownloadDataHTTPGet inside SessionDownloadDataHTTPGet), so the bytes of the
    file cannot tell."""
    if not hasattr(exports, "names"):
        listing = subprocess.run(["objdump", "-T", "-p", options.library], capture_output=True,
                                 text=True).stdout
        exports.names = set()
        for line in listing.splitlines():
            pe = re.match(r"^\s*\[\s*\d+\]\s+(\S+)$", line)
            elf = re.match(r"^[0-9a-f]+ g\s+DF \.text\s.*\s(\S+)$", line)
            if pe or elf:
                exports.names.add((pe or elf).group(1))
    return name in exports.names


# --- usage ---------------------------------------------------------------------------------------

def group_usage():
    host = Host()
    expect("--version", host.run("--version"), 0, out_exact=f"korval {options.version}\n")
    expect("--help", host.run("--help"), 0, out=r"^usage: korval \[options\] COMMAND[\s\S]*"
                                                r"The manual: man korval")
    for command in ("check", "get", "md5", "manifest"):
        expect(f"{command} --help", host.run(command, "--help"), 0,
               out=rf"^usage: korval {command} ")
        expect(f"--help {command}", host.run("--help", command), 0,
               out=rf"^usage: korval {command} ")
    usage_errors = [
        ([], r"usage: korval"),
        (["frob"], r"unknown command frob"),
        (["--frob", "check", "h"], r"unknown option --frob"),
        (["check"], r"which host"),
        (["check", "a", "b"], r"one host at a time"),
        (["check", "--ip"], r"--ip needs a value"),
        (["check", "--ip", "127.5"], r"\"127\.5\" is not a dotted IPv4 address"),
        (["check", "--ip", "127.0.0.1", "h"], r"either HOST or --ip"),
        (["check", "--ipp", "127.0.0.1"], r"unknown option --ipp"),
        (["check", "--timeout", "soon", "h"], r"--timeout takes a number of seconds"),
        (["check", "--timeout", "-1", "h"], r"--timeout takes a number of seconds, 0 or more"),
        (["check", "--port", "0", "h"], r"--port takes a number from 1 to 65535, not \"0\""),
        (["check", "--port", "65536", "h"], r"--port takes a number from 1 to 65535"),
        (["check", "--port", "8o", "h"], r"--port takes a number from 1 to 65535"),
        (["check", "http://h/a.bin"], r"check takes a server, not a path \(/a\.bin\)"),
        (["check", "ftp://h"], r"only http:// and https://"),
        (["check", "https://h:0"], r"port 0 is not a port"),
        (["check", "--port", "80", "http://h:8080"], r"names port 8080, --port 80"),
        (["get", "--port", "8080", "http://h/a.bin"], r"unknown option --port"),
        # Over https the library connects to the host it checks the certificate for.
        (["get", "--ip", "127.0.0.1", "https://h/a.bin"], r"--ip works over http only"),
        (["get", "http://h:0/a.bin"], r"port 0 is not a port"),
        (["get", "http://h:65536/a.bin"], r"port 65536 is not a port"),
        (["get", "http://h:/a.bin"], r"port \(empty\) is not a port"),
        (["get"], r"which URL"),
        (["get", "-O", "x", "http://h/a.bin", "http://h/b.bin"],
         r"-O names one file: it takes one URL, not 2"),
        (["get", "-O"], r"-O needs a value"),
        (["get", "--ip", "h", "http://h/a.bin"], r"\"h\" is not a dotted IPv4 address"),
        (["get", "-O", "", "http://h/a.bin"], r"-O takes a file name"),
        (["get", "--md5", "http://h/a.MD5"], r"a\.MD5: its sidecar would have its own name"),
        (["get", "--md5", "-O", "x.md5", "http://h/a.bin"], r"its sidecar would have its own name"),
        (["get", "http://h/a.bin?x=1 2"], r"the query holds a blank"),
        (["get", "http://h/a.bin?v=\x01"], r"the query holds a blank, a control"),
        (["get", "http://h/a.bin?v=http/1.0"], r"the query holds the text HTTP/1\.0"),
        (["get", "http://h/?x=/a.bin"], r"names no file"),
        (["get", "http://h?x=/a.bin"], r"names no file"),
        (["get", "http://h/a b.bin"], r"blank"),
        (["get", "http://user:pw@h/a.bin"], r"user names and passwords"),
        (["get", "http://[::1/a.bin"], r"not a host name"),
        (["get", "http://[example]/a.bin"], r"not a host name"),
        (["get", "http://[::1]x/a.bin"], r"not a host name"),
        (["get", "http://a[::1]/a.bin"], r"not a host name"),
        (["get", "-4", "-6", "http://[::1]/a.bin"], r"-4 and -6 cannot go together"),
        (["check", "-4", "-6", "::1"], r"-4 and -6 cannot go together"),
        (["get", "http://h/HTTP/1.0/a.bin"], r"HTTP/1\.0"),
        (["get", "http://h/..", ], r"cannot be a file name"),
        (["get", "-O", "nowhere/x.bin", "http://h/a.bin"], r"there is no folder nowhere"),
        (["md5"], r"which files"),
        (["md5", "--check"], r"which sidecar files"),
        (["md5", "--frob", "a"], r"unknown option --frob"),
        (["manifest"], r"build or verify"),
        (["manifest", "frob", "d"], r"unknown operation frob"),
        (["manifest", "verify"], r"which folder"),
        (["manifest", "build", "a", "b"], r"one folder at a time"),
        (["manifest", "build", "--files-only", "d"], r"--files-only goes with verify"),
        (["manifest", "build", "--threads", "65", "d"], r"--threads takes a number from 0 to 64"),
        (["manifest", "verify", "--threads=-1", "d"], r"--threads takes a number from 0 to 64"),
        (["manifest", "build", "--threads", "two", "d"], r"--threads takes a number from 0 to 64"),
        (["manifest", "verify", "--folders", "a", "d"], r"--folders goes with build"),
        (["manifest", "verify", "--all-folders", "d"], r"--all-folders goes with build"),
        (["manifest", "build", "--folders", "a", "--all-folders", "d"],
         r"either --folders LIST or --all-folders"),
        (["manifest", "build", "--folders"], r"--folders needs a value"),
    ]
    for args, message in usage_errors:
        run = host.run(*args)
        if expect("usage " + " ".join(args), run, 2, err=message):
            if run.out:
                fail("usage " + " ".join(args), f"printed {run.out!r} on stdout")
    os.makedirs(host.path("a.bin"))
    expect("get over a folder", host.run("get", "http://h/a.bin"), 1,
           err=r"refused: a\.bin is a folder here")
    host.bin_left_clean("usage")
    host.remove()


# --- check ---------------------------------------------------------------------------------------

def group_check():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((CHECK_ADDRESS, 80))
    listener.listen(16)
    other = socket.socket()
    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    other.bind((CHECK_ADDRESS, 8000))
    other.listen(16)
    host = Host()
    expect("check --port", host.run("check", "--port", "8000", CHECK_ADDRESS), 0,
           out_exact=f"{CHECK_ADDRESS}: port 8000 answers\n")
    expect("check --ip --port", host.run("check", "--ip", CHECK_ADDRESS, "--port=8000"), 0,
           out_exact=f"{CHECK_ADDRESS}: port 8000 answers\n")
    expect("check --port refused", host.run("check", "--port", "8001", CHECK_ADDRESS), 1,
           err=rf"^korval: {re.escape(CHECK_ADDRESS)}: port 8001 does not answer.*\n"
               r"  ERROR: connect unsuccessful\n")
    expect("check --port 80", host.run("check", "--port", "80", CHECK_ADDRESS), 0,
           out_exact=f"{CHECK_ADDRESS}: port 80 answers\n")
    # The server as get's URLs name it: the port from the text, 80 without one.
    for text, port, status in [(f"http://{CHECK_ADDRESS}:8000", 8000, 0),
                               (f"{CHECK_ADDRESS}:8000", 8000, 0),
                               (f"HTTP://{CHECK_ADDRESS}:8000/", 8000, 0),
                               (f"http://{CHECK_ADDRESS}/", 80, 0),
                               (f"http://{CHECK_ADDRESS}:8001", 8001, 1)]:
        run = host.run("check", text)
        if status == 0:
            expect(f"check {text}", run, 0, out_exact=f"{CHECK_ADDRESS}: port {port} answers\n")
        else:
            expect(f"check {text}", run, 1, err=rf"port {port} does not answer")
    expect("check --port with the same :PORT",
           host.run("check", "--port", "8000", f"http://{CHECK_ADDRESS}:8000"), 0,
           out_exact=f"{CHECK_ADDRESS}: port 8000 answers\n")
    expect("check HOST", host.run("check", CHECK_ADDRESS), 0,
           out_exact=f"{CHECK_ADDRESS}: port 80 answers\n")
    expect("check --timeout", host.run("check", "--timeout", "5", CHECK_ADDRESS), 0,
           out_exact=f"{CHECK_ADDRESS}: port 80 answers\n")
    expect("check --ip", host.run("check", "--ip", CHECK_ADDRESS), 0,
           out_exact=f"{CHECK_ADDRESS}: port 80 answers\n")
    expect("check refused", host.run("check", REFUSING_ADDRESS), 1,
           err=rf"^korval: {re.escape(REFUSING_ADDRESS)}: port 80 does not answer.*\n"
               r"  ERROR: connect unsuccessful\n  Error number: \d+$")
    expect("check --ip refused", host.run("check", "--ip", REFUSING_ADDRESS), 1,
           err=r"ERROR: connect unsuccessful")
    expect("check unknown host", host.run("check", "no-such-host.invalid"), 1,
           err=r"^korval: no-such-host\.invalid: cannot be looked up.*\n"
               r"  Verify: Unable to lookup Hostname.*\n"
               r"  Error number: 510$")
    # A host with addresses of the other family only says so, and which family it has.
    for args, asked, has in ((["-4", "::1"], "IPv4", "IPv6"), (["-6", CHECK_ADDRESS], "IPv6", "IPv4")):
        expect("check " + " ".join(args), host.run("check", *args), 1,
               err=rf"^korval: {re.escape(args[1])}: has no address of the family asked for.*\n"
                   rf"  Error! No address of the family asked for: {re.escape(args[1])} "
                   rf"\({asked} asked for; it has {has} only\)\n"
                   r"  Error number: 521$")
    expect("get -4 on an IPv6 host", host.run("get", "-4", "http://[::1]/a.bin"), 1,
           err=r"  Error! No address of the family asked for: ::1 \(IPv4 asked for; it has IPv6 "
               r"only\)\n  Error number: 521$")
    if not options.wine:
        # The Linux message box is the composed text on standard error; the log stays empty.
        expect("check --box", host.run("--box", "check", REFUSING_ADDRESS), 1,
               err=r"KORVAL\.DLL[\s\S]*ERROR: connect unsuccessful")
    # --timeout sets the connect time-out: a listener whose queue is full does not hold korval.
    full = FullListener(FULL_ADDRESS)
    for args in (["check", "--timeout", "1", FULL_ADDRESS],
                 ["check", "--timeout", "1", "--ip", FULL_ADDRESS]):
        run = host.run(*args)
        case = " ".join(args[:-1]) + " full listener"
        expect(case, run, 1, err=r"port 80 does not answer[\s\S]*ERROR: connect unsuccessful")
        # The whole process is timed, and a program's start under Wine on a loaded machine can
        # take seconds: the upper bound catches a hang; the limit itself is held to its
        # milliseconds inside a host process by the deadline suite.
        if not 0.8 < run.seconds < 30:
            fail(case, f"took {run.seconds:.1f} s")
    full.close()
    listener.close()
    other.close()
    host.bin_left_clean("check")
    host.remove()


# --- md5 -----------------------------------------------------------------------------------------

def group_md5():
    host = Host()
    sep = separator()
    host.write("a.txt", "abc")
    host.write("empty.bin", b"")
    host.write(os.path.join("sub", "b.txt"), "message digest")
    files = ["a.txt", "empty.bin", f"sub{sep}b.txt"]
    lines = "".join(f"{md5_of(host.path(f.replace(sep, os.sep)))}  {f}\n" for f in files)
    run = host.run("md5", *files)
    if expect("md5 FILE...", run, 0, out_exact=lines, err_empty=True) and not options.wine:
        host.write("sums.txt", run.out)
        done = subprocess.run(["md5sum", "-c", "sums.txt"], cwd=host.work, capture_output=True)
        if done.returncode != 0:
            fail("md5 output through md5sum -c", done.stdout.decode() + done.stderr.decode())
    expect("md5 missing file", host.run("md5", "a.txt", "missing.txt"), 1,
           out_exact=f"{md5_of(host.path('a.txt'))}  a.txt\n",
           err=r"^korval: missing\.txt: cannot be signed.*\n  Error! Unable to open specified "
               r"File for\n  MD5 signature check: .*missing\.txt\n  Error number: \d+$")
    if not options.wine:
        # md5sum escapes a backslash in a name and marks the line; so does korval.
        host.write("odd\\name.txt", "x")
        run = host.run("md5", "odd\\name.txt")
        if expect("md5 escaped name", run, 0, out_exact=f"\\{md5_of(host.path('odd' + chr(92) + 'name.txt'))}  odd\\\\name.txt\n"):
            host.write("odd.sums", run.out)
            done = subprocess.run(["md5sum", "-c", "odd.sums"], cwd=host.work,
                                  capture_output=True)
            if done.returncode != 0:
                fail("md5 escaped name through md5sum -c", done.stdout.decode())

    a = md5_of(host.path("a.txt"))
    b = md5_of(host.path("sub", "b.txt"))
    host.write("a.MD5", f"{a}\t*a.txt")                  # the library's form
    host.write("a.md5sum", f"{a}  a.txt\n")              # md5sum's text form
    host.write("a.binary", f"{a} *a.txt\r\n")            # md5sum's binary form, CR LF
    host.write("a.upper", f"{a.upper()}\t*a.txt")
    host.write("a.bsd", f"MD5 (a.txt) = {a}\n")           # the BSD form (md5sum --tag)
    host.write(os.path.join("sub", "b.MD5"), f"{b}\t*b.txt")
    run = host.run("md5", "--check", "a.MD5", "a.md5sum", "a.binary", "a.upper", "a.bsd",
                   f"sub{sep}b.MD5")
    expect("md5 --check", run, 0, err_empty=True,
           out_exact="a.txt: OK\n" * 5 + f"sub{sep}b.txt: OK\n")
    host.write("c.bsd", f"MD5 (a.txt) = {b}\n")
    expect("md5 -c BSD form, other digest", host.run("md5", "-c", "c.bsd"), 1,
           out_exact="a.txt: FAILED\n", err=r"WARNING: 1 computed checksum did NOT match")

    host.write("c.txt", "abc")
    host.write("c.MD5", f"{a}\t*c.txt")
    host.write("c.txt", "abd")
    expect("md5 -c changed file", host.run("md5", "-c", "a.MD5", "c.MD5"), 1,
           out_exact="a.txt: OK\nc.txt: FAILED\n", err=r"WARNING: 1 computed checksum did NOT match")
    host.write("gone.MD5", f"{a}\t*gone.txt")
    expect("md5 -c missing file", host.run("md5", "-c", "gone.MD5"), 1,
           out_exact="gone.txt: FAILED open or read\n",
           err=r"gone\.txt: cannot be signed[\s\S]*WARNING: 1 listed file could not be read")
    expect("md5 -c missing sidecar", host.run("md5", "-c", "nothing.MD5"), 1,
           err=r"^korval: nothing\.MD5: cannot be read")
    host.write("junk.MD5", "not a signature\n")
    expect("md5 -c no signature", host.run("md5", "-c", "junk.MD5"), 1,
           err=r"junk\.MD5: holds no signature line")
    host.write("list.md5", f"{a}  a.txt\n{a}  c.txt\n")
    expect("md5 -c list", host.run("md5", "-c", "list.md5"), 1, err=r"more than one entry")
    host.bin_left_clean("md5")
    host.remove()


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def sha256sum(host, *args):
    """sha256sum run beside korval, in the same folder: its exit status and standard output."""
    done = subprocess.run(["sha256sum", *args], cwd=host.work, capture_output=True)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def group_sha256():
    if not exports("SHA256SigFromFile"):
        return 77
    host = Host()
    sep = separator()
    host.write("a.txt", "abc")
    host.write("empty.bin", b"")
    host.write(os.path.join("sub", "b.txt"), "message digest")
    files = ["a.txt", "empty.bin", f"sub{sep}b.txt"]
    lines = "".join(f"{sha256_of(host.path(f.replace(sep, os.sep)))}  {f}\n" for f in files)
    expect("sha256 FILE...", host.run("sha256", *files), 0, out_exact=lines, err_empty=True)
    if not options.wine:
        # Names with a backslash, a line feed or a carriage return: sha256sum escapes them and
        # marks the line, and korval's output is sha256sum's byte for byte.
        odd = ["back\\slash.txt", "line\nfeed.txt", "cr\rname.txt", "both\\and\nof.txt"]
        for name in odd:
            host.write(name, name)
        run = host.run("sha256", *odd, "a.txt")
        status, printed = sha256sum(host, *odd, "a.txt")
        if expect("sha256 escaped names", run, 0, out_exact=printed) and status == 0:
            host.write("odd.sums", run.out)
            status, checked = sha256sum(host, "-c", "odd.sums")
            expect("sha256 -c escaped names as sha256sum -c", host.run("sha256", "-c", "odd.sums"),
                   0, out_exact=checked)
            if status != 0:
                fail("sha256 escaped names through sha256sum -c", checked)
    expect("sha256 missing file", host.run("sha256", "a.txt", "missing.txt"), 1,
           out_exact=f"{sha256_of(host.path('a.txt'))}  a.txt\n",
           err=r"^korval: missing\.txt: cannot be signed.*\n  Error! Unable to open specified "
               r"File for\n  SHA-256 signature check: .*missing\.txt\n  Error number: \d+$")

    # Every line form sha256sum -c reads, in one list: text and binary forms, capitals, CR LF,
    # leading blanks, the tagged BSD form with and without blanks, a comment and an empty line;
    # the reversed BSD form ("DIGITS NAME") in a list of its own, as a list keeps to one form.
    a = sha256_of(host.path("a.txt"))
    e = sha256_of(host.path("empty.bin"))
    host.write("SHA256SUMS", f"# published sums\n{a}  a.txt\n{e} *empty.bin\n"
                             f"{a.upper()}  a.txt\r\n  {a}  a.txt\n\nSHA256 (a.txt) = {a}\n"
                             f"SHA256 (empty.bin)={e}\n")
    shown = ["a.txt", "empty.bin", "a.txt", "a.txt", "a.txt", "empty.bin"]
    host.write("reversed.sums", f"{a} a.txt\n{e}\tempty.bin\n")
    for sums, names in (("SHA256SUMS", shown), ("reversed.sums", ["a.txt", "empty.bin"])):
        run = host.run("sha256", "--check", sums)
        if expect(f"sha256 --check {sums}", run, 0, err_empty=True,
                  out_exact="".join(f"{n}: OK\n" for n in names)) and not options.wine:
            status, checked = sha256sum(host, "-c", sums)
            if status != 0 or checked != run.out:
                fail(f"sha256 --check {sums}", f"sha256sum -c prints {checked!r}")

    # Failures: another digest, a file that is not there, malformed lines (a digest too short,
    # an MD5 tag, an unknown escape, the reversed form in a list of the other); each counted,
    # the rest still checked, exit status 1.
    host.write("c.txt", "abd")
    host.write("mixed.sums", f"{a}  c.txt\n{a}  gone.txt\n{a[:63]}  a.txt\n"
                             f"MD5 (a.txt) = {a}\n\\{a}  a\\q.txt\n{a} a.txt\n{a}  a.txt\n")
    run = host.run("sha256", "-c", "mixed.sums")
    expect("sha256 -c failures", run, 1,
           out_exact="c.txt: FAILED\ngone.txt: FAILED open or read\na.txt: OK\n",
           err=r"gone\.txt: cannot be signed[\s\S]*WARNING: 4 lines are improperly formatted\n"
               r"korval: WARNING: 1 listed file could not be read\n"
               r"korval: WARNING: 1 computed checksum did NOT match")
    if not options.wine:
        status, checked = sha256sum(host, "-c", "mixed.sums")
        if status != 1 or checked != run.out:
            fail("sha256 -c failures", f"sha256sum -c exits {status} and prints {checked!r}")

    # A list names files in its own folder; several lists in one run.
    b = sha256_of(host.path("sub", "b.txt"))
    host.write(os.path.join("sub", "SUMS"), f"{b}  b.txt\n")
    expect("sha256 -c lists in folders", host.run("sha256", "-c", f"sub{sep}SUMS", "SHA256SUMS"), 0,
           out=rf"^sub{re.escape(sep)}b\.txt: OK\na\.txt: OK$", err_empty=True)
    host.write("junk.sums", "not a sum\n")
    expect("sha256 -c no sum lines", host.run("sha256", "-c", "junk.sums"), 1,
           err=r"junk\.sums: no properly formatted SHA256 checksum lines found")
    expect("sha256 -c missing list", host.run("sha256", "-c", "nothing.sums"), 1,
           err=r"^korval: nothing\.sums: cannot be read")
    expect("sha256 without files", host.run("sha256"), 2, err=r"which files\?")
    host.bin_left_clean("sha256")
    host.remove()


# --- get -----------------------------------------------------------------------------------------

class Recorder(http.server.SimpleHTTPRequestHandler):
    """Python's http.server on a folder, keeping the head of every request it answers."""
    requests = []
    slow = {}  # name -> seconds to spread the answer over

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=Recorder.site, **kwargs)

    def handle_one_request(self):
        super().handle_one_request()
        if getattr(self, "requestline", ""):
            Recorder.requests.append((self.requestline, dict(self.headers or {})))

    def copyfile(self, source, outputfile):
        seconds = Recorder.slow.get(os.path.basename(self.path))
        if not seconds:
            return super().copyfile(source, outputfile)
        data = source.read()
        pieces = 50
        for i in range(pieces):
            outputfile.write(data[i * len(data) // pieces:(i + 1) * len(data) // pieces])
            outputfile.flush()
            time.sleep(seconds / pieces)

    def log_message(self, *args):
        pass


class Redirector(http.server.BaseHTTPRequestHandler):
    """Answers with redirections only: fixed routes, and /deep/N.bin, which leads to
    /deep/N-1.bin until /deep/0.bin, a file."""
    routes = {
        "/chain/start.bin": (301, f"http://{REDIRECT_OTHER[0]}:{REDIRECT_OTHER[1]}/one/two.bin"),
        "/one/two.bin": (302, "../three.bin#part"),
        "/three.bin": (308, f"http://{PYTHON_ADDRESS}/data.bin"),
        "/loop/a.bin": (302, "/loop/b.bin"),
        "/loop/b.bin": (303, f"HTTP://{REDIRECT_ADDRESS}:80/loop/a.bin"),
        "/query.bin": (302, f"http://{PYTHON_ADDRESS}/data.bin?x=1"),
        # A query alone leads to the same path; dot segments in a query are not the path's (the
        # second hop is found only at the exact path and query).
        "/self.bin": (302, "?v=2"),
        "/self.bin?v=2": (302, f"http://{PYTHON_ADDRESS}/README?v=3"),
        "/dotted.bin": (302, "sub/../hop.bin?back=../../a.bin"),
        "/hop.bin?back=../../a.bin": (302, f"http://{PYTHON_ADDRESS}/sub/x.txt?back=../a.bin"),
        "/secure.bin": (301, f"https://{PYTHON_ADDRESS}/data.bin"),
        "/folder.bin": (307, "/sub/"),
        "/spool.bin": (302, "NETRECV.TXT"),
        "/nowhere.bin": (302, None),
        "/dots.bin": (302, f"http://{REDIRECT_ADDRESS}/HTTP/./1.0"),
    }
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        route = Redirector.routes.get(self.path)
        deep = re.fullmatch(r"/deep/(\d+)\.bin", self.path)
        if deep and int(deep.group(1)) == 0:
            body = b"deep down\n"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if deep:
            route = (302, f"{int(deep.group(1)) - 1}.bin")
        if route is None:
            self.send_error(404)
            return
        self.send_response(route[0])
        if route[1] is not None:
            self.send_header("Location", route[1])
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Scripted:
    """A server of a thread per connection on (address, 80): it reads a request's head, keeps its
    line and headers (names in lower case) in requests, and hands the connection to
    answers[path](headers, connection), which sends what it likes; the connection is then closed,
    or reset where the answer returns "reset". A path without an answer gets a 404."""

    def __init__(self, address):
        self.answers, self.requests = {}, []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, 80))
        self.listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        with connection:
            try:
                head = b""
                while b"\r\n\r\n" not in head:
                    data = connection.recv(65536)
                    if not data:
                        return
                    head += data
                lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                self.requests.append((lines[0], headers))
                answer = self.answers.get(lines[0].split(" ")[1])
                if answer is None:
                    connection.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                elif answer(headers, connection) == "reset":
                    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                          struct.pack("ii", 1, 0))
            except OSError:
                pass  # korval gave up on the connection first

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


def start_nginx(site, prefix):
    config = os.path.join(prefix, "nginx.conf")
    temp = {name: os.path.join(prefix, name) for name in ("body", "proxy", "fcgi", "uwsgi", "scgi")}
    with open(config, "w") as f:
        # Root inside the user namespace of an unprivileged run maps no other user: nginx must
        # not switch to nobody (nor chown its folders to it).
        user = "user root;\n" if os.geteuid() == 0 else ""
        f.write(f"""{user}daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {temp['body']};
  proxy_temp_path {temp['proxy']};
  fastcgi_temp_path {temp['fcgi']};
  uwsgi_temp_path {temp['uwsgi']};
  scgi_temp_path {temp['scgi']};
  server {{ listen {NGINX_ADDRESS}:80; root {site}; }}
}}
""")
    process = subprocess.Popen(["nginx", "-p", prefix, "-c", config, "-e",
                                os.path.join(prefix, "error.log")])
    for _ in range(100):
        try:
            socket.create_connection((NGINX_ADDRESS, 80), timeout=1).close()
            return process
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("nginx did not start")


def group_get():
    if not exports("DownloadDataHTTPGet") or not exports("DownloadDataHTTPGetIP"):
        print("skipped: the library does not export the download functions")
        return 77
    if shutil.which("nginx") is None:
        print("cli_test: nginx not found: install the Debian package nginx", file=sys.stderr)
        return 1
    site = tempfile.mkdtemp(prefix="korval-site-")
    Recorder.site = site
    os.makedirs(os.path.join(site, "sub"))
    data = os.urandom(3 * 1024 * 1024 + 7)
    for name, content in [("data.bin", data), ("README", b"read me\n"),
                          (os.path.join("sub", "x.txt"), b"x" * 1460), ("slow.bin", data[:400000]),
                          ("slower.bin", data[:400000]), ("empty.bin", b""),
                          ("a.tar.gz", b"gzip'd"), ("a.tar.xz", b"xz'd"),
                          ("big.bin", os.urandom(10 * 1024 * 1024))]:
        with open(os.path.join(site, name), "wb") as f:
            f.write(content)
    Recorder.slow["slow.bin"] = 1.5
    Recorder.slow["slower.bin"] = 4.0
    server = http.server.ThreadingHTTPServer((PYTHON_ADDRESS, 80), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    servers = [server,
               http.server.ThreadingHTTPServer((PYTHON_ADDRESS, 8000), Recorder),
               http.server.ThreadingHTTPServer((REDIRECT_ADDRESS, 80), Redirector),
               http.server.ThreadingHTTPServer(REDIRECT_OTHER, Redirector)]
    for other in servers[1:]:
        threading.Thread(target=other.serve_forever, daemon=True).start()
    scripted = Scripted(SCRIPTED_ADDRESS)
    nginx_prefix = tempfile.mkdtemp(prefix="korval-nginx-")
    nginx = start_nginx(site, nginx_prefix)
    try:
        get_cases(site, data, scripted)
    finally:
        scripted.close()
        for each in servers:
            each.shutdown()
        nginx.terminate()
        nginx.wait(timeout=30)
        shutil.rmtree(site, ignore_errors=True)
        shutil.rmtree(nginx_prefix, ignore_errors=True)
    return 0


def md5sum_accepts(case, host, sidecar):
    """md5sum -c accepts the sidecar, run where the user ran korval."""
    done = subprocess.run(["md5sum", "-c", sidecar], cwd=host.work, capture_output=True)
    if done.returncode != 0:
        fail(case, f"md5sum -c {sidecar}: {done.stdout.decode()}{done.stderr.decode()}")


def sha256sum_accepts(case, host, sidecar):
    """sha256sum -c accepts the SHA-256 sidecar, run where the user ran korval."""
    done = subprocess.run(["sha256sum", "-c", sidecar], cwd=host.work, capture_output=True)
    if done.returncode != 0:
        fail(case, f"sha256sum -c {sidecar}: {done.stdout.decode()}{done.stderr.decode()}")


def sha256_get_cases(host, data):
    """--sha256 writes NAME.sha256 as sha256sum does; --checksum refuses a body of another digest
    and leaves the files of its name as they were."""
    url = f"http://{PYTHON_ADDRESS}/data.bin"
    digest = hashlib.sha256(data).hexdigest()
    md5 = hashlib.md5(data).hexdigest()
    for name in ("data.bin", "data.MD5", "data.bin.sha256"):
        if os.path.exists(host.path(name)):
            os.remove(host.path(name))
    run = host.run("-q", "get", "--sha256", url)
    if expect("get --sha256", run, 0, out_exact=f"data.bin: saved, {len(data)} bytes\n"
                                                f"data.bin.sha256: SHA-256 {digest}\n",
              err_empty=True):
        if host.read("data.bin.sha256") != f"{digest}  data.bin\n".encode():
            fail("get --sha256", f"data.bin.sha256 holds {host.read('data.bin.sha256')!r}")
        if os.path.exists(host.path("data.MD5")):
            fail("get --sha256", "an MD5 sidecar was written too")
        sha256sum_accepts("get --sha256", host, "data.bin.sha256")
        expect("get, then sha256 --check", host.run("sha256", "-c", "data.bin.sha256"), 0,
               out_exact="data.bin: OK\n")
    # Both sidecars, under another name (korval names the file in its place in both), and for
    # a name without a dot; each through redirections too.
    cases = [("both.dat", url, "both.MD5"), ("README", f"http://{PYTHON_ADDRESS}/README", "README.MD5"),
             ("start.dat", f"http://{REDIRECT_ADDRESS}/chain/start.bin", "start.MD5")]
    for name, source, md5_sidecar in cases:
        case = f"get --md5 --sha256 -O {name}"
        run = host.run("-q", "get", "--md5", "--sha256", "-O", name, source)
        if expect(case, run, 0, out=rf"^{re.escape(name)}\.sha256: SHA-256 [0-9a-f]{{64}}\n"
                                    rf"{re.escape(md5_sidecar)}: MD5 [0-9a-f]{{32}}\n"):
            body = host.read(name)
            if host.read(name + ".sha256") != f"{hashlib.sha256(body).hexdigest()}  {name}\n".encode():
                fail(case, f"{name}.sha256 holds {host.read(name + '.sha256')!r}")
            sha256sum_accepts(case, host, name + ".sha256")
            md5sum_accepts(case, host, md5_sidecar)

    # The published digest, in capitals, in aria2's form: the download is kept.
    for checksum in (f"sha256={digest.upper()}", f"sha-256={digest}", f"md5={md5}"):
        expect(f"get --checksum {checksum[:8]}", host.run("-q", "get", "--checksum", checksum,
                                                          "-O", "checked.bin", url), 0,
               out_exact=f"checked.bin: saved, {len(data)} bytes\n", err_empty=True)
    # Another digest through redirections: refused, exit 1, and the older files kept.
    host.write("start.dat", "older body")
    host.write("start.dat.sha256", "older sidecar")
    other = "0" * 64
    for checksum in (f"sha256={other}", f"md5={'f' * 32}"):
        case = f"get --checksum {checksum[:8]} mismatch"
        kind = checksum.split("=")[0]
        run = host.run("-q", "get", "--sha256", "--checksum", checksum, "-O", "start.dat",
                       f"http://{REDIRECT_ADDRESS}/chain/start.bin")
        computed = digest if kind == "sha256" else md5
        expect(case, run, 1, out_exact="",
               err=rf"Error! Downloaded file does not match its expected signature: "
                   rf"[\s\S]*{checksum.split('=')[1]}[\s\S]*{computed}")
        if host.read("start.dat") != b"older body" or \
                host.read("start.dat.sha256") != b"older sidecar":
            fail(case, "the older file or its sidecar was touched")
    host.bin_left_clean("get --checksum mismatch")
    Recorder.requests.clear()
    for checksum in ("sha1=" + "0" * 40, "sha256=" + "0" * 63, "sha256=" + "g" * 64, "md5", "md5="):
        expect(f"get --checksum {checksum!r} refused", host.run("get", "--checksum", checksum, url),
               2, err=r"--checksum takes sha256=HEX \(64 digits\) or md5=HEX \(32\)")
    if Recorder.requests:
        fail("get --checksum refused", f"a request was sent: {Recorder.requests}")


def redirect_cases(host, data, signature):
    other = f"http://{REDIRECT_OTHER[0]}:{REDIRECT_OTHER[1]}"
    # Three redirections across two servers (one on another port), one of them relative, to a
    # third that has the file; the file keeps the name of the URL typed.
    run = host.run("get", "--md5", f"http://{REDIRECT_ADDRESS}/chain/start.bin")
    if expect("get through redirections", run, 0,
              out_exact=f"start.bin: saved, {len(data)} bytes\nstart.MD5: MD5 {signature}\n",
              err=rf"^korval: GET http://{re.escape(REDIRECT_ADDRESS)}/chain/start\.bin\n"
                  rf"korval: redirected to {re.escape(other)}/one/two\.bin\n"
                  rf"korval: redirected to {re.escape(other)}/three\.bin\n"
                  rf"korval: redirected to http://{re.escape(PYTHON_ADDRESS)}/data\.bin\n"
                  r"korval: 3\.0 MiB of 3\.0 MiB 100%"):
        if host.read("start.bin") != data:
            fail("get through redirections", "start.bin differs from what the server holds")
        if host.read("start.MD5") != f"{signature}\t*start.bin".encode():
            fail("get through redirections", f"start.MD5 holds {host.read('start.MD5')!r}")
        md5sum_accepts("get through redirections", host, "start.MD5")
        if os.path.exists(host.path("data.bin")) and host.read("data.bin") != data:
            fail("get through redirections", "data.bin was touched")
    expect("get -O through redirections",
           host.run("-q", "get", "-O", "hopped.dat", f"http://{REDIRECT_ADDRESS}/chain/start.bin"),
           0, out_exact=f"hopped.dat: saved, {len(data)} bytes\n", err_empty=True)

    # Five in a row are followed, a sixth is not.
    run = host.run("get", "--md5", f"http://{REDIRECT_ADDRESS}/deep/5.bin")
    if expect("get, five redirections", run, 0, out=r"^5\.bin: saved, 10 bytes\n"):
        if host.read("5.bin") != b"deep down\n":
            fail("get, five redirections", f"5.bin holds {host.read('5.bin')!r}")
        md5sum_accepts("get, five redirections", host, "5.MD5")
        if run.err.count("korval: redirected to") != 5:
            fail("get, five redirections", f"stderr: {run.err!r}")

    # A Location's query is sent as it is; the file keeps the name of the URL typed.
    for case, path, sent, body in [
            ("redirection with a query", "/query.bin", "GET /data.bin?x=1 HTTP/1.0", data),
            ("redirection to a query alone", "/self.bin", "GET /README?v=3 HTTP/1.0", b"read me\n"),
            ("redirection with dot segments in its query", "/dotted.bin",
             "GET /sub/x.txt?back=../a.bin HTTP/1.0", b"x" * 1460)]:
        Recorder.requests.clear()
        name = path[1:]
        run = host.run("-q", "get", "--md5", f"http://{REDIRECT_ADDRESS}{path}")
        if expect(case, run, 0, out=rf"^{re.escape(name)}: saved, {len(body)} bytes\n"
                                    rf"{re.escape(name[:-3])}MD5: MD5 {hashlib.md5(body).hexdigest()}\n",
                  err_empty=True):
            if host.read(name) != body:
                fail(case, f"{name} differs from what the server holds")
            md5sum_accepts(case, host, name[:-3] + "MD5")
        if [line for line, _ in Recorder.requests] != [sent]:
            fail(case, f"the file server saw {[line for line, _ in Recorder.requests]}")
        for left in (name, name[:-3] + "MD5"):
            if os.path.exists(host.path(left)):
                os.remove(host.path(left))

    before = sorted(os.listdir(host.work))
    for case, path, message in [
            ("sixth redirection", "/deep/6.bin",
             r"deep/6\.bin: refused: more than 5 redirections in a row \(the next one leads to "
             r"0\.bin\)"),
            ("redirection loop", "/loop/a.bin",
             rf"loop/a\.bin: refused: a redirection loop \(http://{re.escape(REDIRECT_ADDRESS)}"
             r"/loop/a\.bin was fetched before\)"),
            # Followed: nobody answers on port 443 of that address.
            ("redirection to https", "/secure.bin",
             rf"redirected to https://{re.escape(PYTHON_ADDRESS)}/data\.bin\n[\s\S]*"
             r"connect unsuccessful"),
            ("redirection to a folder", "/folder.bin",
             r"redirected to /sub/, which korval cannot follow: the URL names no file"),
            ("redirection to the spool file", "/spool.bin",
             r"which korval cannot follow: the library keeps NETRECV\.TXT for its own work"),
            # The path read again once its dot segments are gone.
            ("redirection to a path that becomes HTTP/1.0", "/dots.bin",
             r"redirected to http://[^\n]*/HTTP/\./1\.0, which korval cannot follow: the path holds "
             r"the text HTTP/1\.0"),
            ("redirection without a target", "/nowhere.bin",
             r"the download failed[\s\S]*Error! Server answered: HTTP/1\.0 302 Found\n")]:
        expect(case, host.run("get", "--md5", f"http://{REDIRECT_ADDRESS}{path}"), 1, err=message)
    # Not followed: the report names the target.
    expect("get --no-follow", host.run("get", "--no-follow", f"http://{REDIRECT_ADDRESS}/chain/start.bin"),
           1, err=r"the download failed; the library reports:\n"
                  r"  Error! Server answered: HTTP/1\.0 301 Moved Permanently; Location: "
                  rf"{re.escape(other)}/one/two\.bin\n  Error number: 512")
    if sorted(os.listdir(host.work)) != before:
        fail("refused redirections", f"the work folder changed to {sorted(os.listdir(host.work))}")
    host.bin_left_clean("redirections")


def query_cases(host):
    """A URL with a query: the request keeps it exactly (a fragment dropped), the file and its
    sidecar are named after the last path segment without it, and -O names the file as ever."""
    readme = b"read me\n"
    x = b"x" * 1460
    for case, args, target, name, body in [
            ("get URL?QUERY", [], "/README?x=1&y=2", "README", readme),
            ("get URL?QUERY with slashes", ["--md5"], "/sub/x.txt?next=/a/b.iso&t=1:2#part",
             "x.txt", x),
            ("get -O URL?QUERY", ["-O", "q.dat"], "/README?sig=ab%2F..%2Fc", "q.dat", readme),
            ("get URL?QUERY, an empty one", [], "/sub/x.txt?", "x.txt", x)]:
        for left in (name, "x.MD5"):
            if os.path.exists(host.path(left)):
                os.remove(host.path(left))
        before = sorted(os.listdir(host.work))
        Recorder.requests.clear()
        run = host.run("-q", "get", *args, f"http://{PYTHON_ADDRESS}{target}")
        if expect(case, run, 0, out=rf"^{re.escape(name)}: saved, {len(body)} bytes\n",
                  err_empty=True):
            if host.read(name) != body:
                fail(case, f"{name} differs from what the server holds")
            if "--md5" in args:
                md5sum_accepts(case, host, "x.MD5")
            added = sorted(set(os.listdir(host.work)) - set(before))
            if added not in ([], [name], sorted([name, "x.MD5"])):
                fail(case, f"the work folder gained {added}")
        sent = f"GET {target.split('#')[0]} HTTP/1.0"
        if [line for line, _ in Recorder.requests] != [sent]:
            fail(case, f"the server saw {[line for line, _ in Recorder.requests]}, not {sent!r}")
    # Several URLs with queries, each in a session of its own: named alike; two queries of one
    # path save to one name, which is refused before anything is sent.
    base = f"http://{PYTHON_ADDRESS}"
    for left in ("README", "x.txt"):
        if os.path.exists(host.path(left)):
            os.remove(host.path(left))
    Recorder.requests.clear()
    run = host.run("-q", "get", "-j", "2", f"{base}/README?a=1", f"{base}/sub/x.txt?b=/c.bin")
    if expect("get several URLs?QUERY", run, 0, err_empty=True):
        if sorted(run.out.splitlines()) != ["README: saved, 8 bytes", "x.txt: saved, 1460 bytes"]:
            fail("get several URLs?QUERY", f"stdout lines {run.out.splitlines()}")
        if host.read("README") != readme or host.read("x.txt") != x:
            fail("get several URLs?QUERY", "a file differs from what the server holds")
    if sorted(line for line, _ in Recorder.requests) != \
            ["GET /README?a=1 HTTP/1.0", "GET /sub/x.txt?b=/c.bin HTTP/1.0"]:
        fail("get several URLs?QUERY", f"the server saw {Recorder.requests}")
    Recorder.requests.clear()
    expect("get two queries of one path", host.run("get", f"{base}/README?a=1", f"{base}/README?a=2"),
           2, err=r"another URL of this run saves to README")
    if Recorder.requests:
        fail("get two queries of one path", f"the server saw {Recorder.requests}")
    no_work_folders("get several URLs?QUERY", host)
    host.bin_left_clean("get URL?QUERY")


def location_cases(host, scripted):
    """A Location with a blank or bytes above 0x7F is followed with each of them as %XX, and
    nothing of it decoded; one with a control character is refused, and shown with it escaped."""
    body = b"found\n"

    def redirect(location):
        def answer(headers, connection):
            connection.sendall(b"HTTP/1.0 302 Found\r\nLocation: " + location +
                               b"\r\nContent-Length: 0\r\n\r\n")
        return answer

    def found(headers, connection):
        connection.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    for case, location, target in [
            ("redirection to a Location with a blank", b"/my file.bin", "/my%20file.bin"),
            ("redirection to a Location in UTF-8", "/café/ü.bin?q=€ x".encode(),
             "/caf%C3%A9/%C3%BC.bin?q=%E2%82%AC%20x"),
            ("redirection to a Location with escapes", b"/a%2F..%2Fb.bin?c=%20", "/a%2F..%2Fb.bin?c=%20")]:
        name = "moved.bin"
        scripted.answers["/moved.bin"] = redirect(location)
        scripted.answers[target] = found
        scripted.requests.clear()
        run = host.run("get", f"http://{SCRIPTED_ADDRESS}/moved.bin")
        if expect(case, run, 0, out=rf"^{name}: saved, {len(body)} bytes\n",
                  err=rf"korval: redirected to http://{re.escape(SCRIPTED_ADDRESS)}"
                      rf"{re.escape(target)}\n"):
            if host.read(name) != body:
                fail(case, f"{name} holds {host.read(name)!r}")
        seen = [line for line, _ in scripted.requests]
        if seen != ["GET /moved.bin HTTP/1.0", f"GET {target} HTTP/1.0"]:
            fail(case, f"the server saw {seen}")
        if os.path.exists(host.path(name)):
            os.remove(host.path(name))
        del scripted.answers[target]

    # A CR or LF ends the Location's line as the library reads the head: what follows it never
    # reaches a request.
    for case, location in [("redirection to a Location with a CR", b"/a\rb.bin HTTP/1.0"),
                           ("redirection to a Location with an LF", b"/a\nb.bin HTTP/1.0")]:
        scripted.answers["/moved.bin"] = redirect(location)
        scripted.requests.clear()
        run = host.run("get", f"http://{SCRIPTED_ADDRESS}/moved.bin")
        expect(case, run, 1, err=r"Error! Requested File NOT FOUND: GET /a\n")
        seen = [line for line, _ in scripted.requests]
        if seen != ["GET /moved.bin HTTP/1.0", "GET /a HTTP/1.0"]:
            fail(case, f"the server saw {seen}")
    before = sorted(os.listdir(host.work))
    for case, location, shown in [
            ("redirection to a Location with a tab", b"/a\tb.bin?x", r"/a\x09b.bin?x"),
            ("redirection to a Location with a control byte", b"/a.bin?x=\x01", r"/a.bin?x=\x01"),
            ("redirection to a Location with DEL", b"/a\x7f.bin", r"/a\x7f.bin")]:
        scripted.answers["/moved.bin"] = redirect(location)
        scripted.requests.clear()
        run = host.run("get", f"http://{SCRIPTED_ADDRESS}/moved.bin")
        expect(case, run, 1, err=rf"redirected to {re.escape(shown)}, which korval cannot follow: "
                                 r"it holds a control character\n")
        if re.search(r"[\x00-\x08\x0b-\x1f\x7f]", run.err):
            fail(case, f"a control character reached stderr: {run.err!r}")
        seen = [line for line, _ in scripted.requests]
        if seen != ["GET /moved.bin HTTP/1.0"]:
            fail(case, f"the server saw {seen}")
    if sorted(os.listdir(host.work)) != before:
        fail("refused Locations", f"the work folder changed to {sorted(os.listdir(host.work))}")
    del scripted.answers["/moved.bin"]
    host.bin_left_clean("Locations")


def get_cases(site, data, scripted):
    url = f"http://{PYTHON_ADDRESS}/data.bin"
    signature = hashlib.md5(data).hexdigest()

    host = Host()
    Recorder.requests.clear()
    run = host.run("get", "--md5", url)
    if expect("get --md5", run, 0,
              out_exact=f"data.bin: saved, {len(data)} bytes\ndata.MD5: MD5 {signature}\n",
              err=r"^korval: GET http://127\.0\.9\.2/data\.bin\nkorval: 3\.0 MiB of 3\.0 MiB 100% "
                  r"in [\d.]+ s"):
        if host.read("data.bin") != data:
            fail("get --md5", "data.bin differs from what the server holds")
        if host.read("data.MD5") != f"{signature}\t*data.bin".encode():
            fail("get --md5", f"data.MD5 holds {host.read('data.MD5')!r}")
        md5sum_accepts("get --md5", host, "data.MD5")
        expect("get, then md5 --check", host.run("md5", "--check", "data.MD5"), 0,
               out_exact="data.bin: OK\n")
    request = Recorder.requests[-1] if Recorder.requests else ("", {})
    if request[0] != "GET /data.bin HTTP/1.0" or request[1].get("Host") != PYTHON_ADDRESS or \
            request[1].get("User-Agent") != f"korval/{options.version}":
        fail("get request", f"the server saw {request}")
    host.bin_left_clean("get --md5")

    # The file already here is replaced, as curl -O does; a bare HOST/PATH is a URL too.
    host.write("x.txt", "older")
    expect("get HOST/PATH", host.run("--quiet", "get", f"{PYTHON_ADDRESS}/sub/x.txt"), 0,
           out_exact="x.txt: saved, 1460 bytes\n", err_empty=True)
    if host.read("x.txt") != b"x" * 1460:
        fail("get HOST/PATH", "x.txt was not replaced by the download")

    run = host.run("get", "--md5", "-O", "copy.dat", url)
    if expect("get -O", run, 0, out=r"^copy\.dat: saved, \d+ bytes\ncopy\.MD5: MD5 "):
        if host.read("copy.dat") != data or host.read("copy.MD5") != \
                f"{signature}\t*copy.dat".encode():
            fail("get -O", "copy.dat or its sidecar copy.MD5 is wrong")
        md5sum_accepts("get -O", host, "copy.MD5")

    os.makedirs(host.path("elsewhere"))
    run = host.run("-q", "get", "--md5", "-O", os.path.join("elsewhere", "copy.dat"), url)
    if expect("get -O into another folder", run, 0, err_empty=True):
        if host.read(os.path.join("elsewhere", "copy.dat")) != data or \
                host.read(os.path.join("elsewhere", "copy.MD5")) != \
                f"{signature}\t*copy.dat".encode():
            fail("get -O into another folder", "elsewhere/copy.dat or its sidecar is wrong")
        if sorted(os.listdir(host.path("elsewhere"))) != ["copy.MD5", "copy.dat"]:
            fail("get -O into another folder", f"it holds {os.listdir(host.path('elsewhere'))}")

    Recorder.requests.clear()
    expect("get --ip", host.run("-q", "get", "--ip", PYTHON_ADDRESS,
                                "http://files.example:80/README"), 0,
           out_exact="README: saved, 8 bytes\n")
    if not Recorder.requests or Recorder.requests[-1][1].get("Host") != "files.example":
        fail("get --ip", f"the server saw {Recorder.requests[-1:]}")

    # A name without "." gets its sidecar from korval.
    expect("get --md5 no dot", host.run("-q", "get", "--md5", f"http://{PYTHON_ADDRESS}/README"), 0,
           out=r"^README\.MD5: MD5 ")
    md5sum_accepts("get --md5 no dot", host, "README.MD5")

    # Two names that share a sidecar: the second download re-points it, and says so.
    expect("get a.tar.gz", host.run("-q", "get", "--md5", f"http://{PYTHON_ADDRESS}/a.tar.gz"), 0,
           out=r"^a\.tar\.MD5: MD5 ", err_empty=True)
    expect("get a.tar.xz beside it", host.run("-q", "get", "--md5",
                                              f"http://{PYTHON_ADDRESS}/a.tar.xz"), 0,
           out=r"^a\.tar\.MD5: MD5 ",
           err=r"^korval: note: a\.tar\.MD5 named a\.tar\.gz; it now names a\.tar\.xz$")
    md5sum_accepts("get a.tar.xz beside it", host, "a.tar.MD5")
    expect("get a.tar.xz again", host.run("-q", "get", "--md5",
                                          f"http://{PYTHON_ADDRESS}/a.tar.xz"), 0, err_empty=True)
    expect("get -O onto another's sidecar",
           host.run("-q", "get", "--md5", "-O", "a.tar.bz2", f"http://{PYTHON_ADDRESS}/a.tar.gz"),
           0, err=r"^korval: note: a\.tar\.MD5 named a\.tar\.xz; it now names a\.tar\.bz2$")

    expect("get from nginx", host.run("-q", "get", "--md5", f"http://{NGINX_ADDRESS}/big.bin"), 0,
           out=r"^big\.bin: saved, 10485760 bytes\n")
    md5sum_accepts("get from nginx", host, "big.MD5")

    # A server on another port: the URL names it, the Host header carries it.
    Recorder.requests.clear()
    run = host.run("get", "--md5", "-O", "port.bin", f"http://{PYTHON_ADDRESS}:8000/data.bin")
    if expect("get HOST:PORT", run, 0, out=r"^port\.bin: saved, \d+ bytes\n",
              err=rf"^korval: GET http://{re.escape(PYTHON_ADDRESS)}:8000/data\.bin\n"):
        if host.read("port.bin") != data:
            fail("get HOST:PORT", "port.bin differs from what the server holds")
        md5sum_accepts("get HOST:PORT", host, "port.MD5")
    if not Recorder.requests or Recorder.requests[-1][1].get("Host") != f"{PYTHON_ADDRESS}:8000":
        fail("get HOST:PORT", f"the server saw {Recorder.requests[-1:]}")
    # Port 80 again for the next URL, in another korval run.
    expect("get after HOST:PORT", host.run("-q", "get", f"http://{PYTHON_ADDRESS}/README"), 0,
           out_exact="README: saved, 8 bytes\n")

    query_cases(host)
    redirect_cases(host, data, signature)
    sha256_get_cases(host, data)

    before = sorted(os.listdir(host.work))
    expect("get missing file", host.run("get", f"http://{PYTHON_ADDRESS}/missing.bin"), 1,
           err=r"^korval: \d+ B received in [\d.]+ s\n"
               r"korval: http://127\.0\.9\.2/missing\.bin: the download failed.*\n"
               r"  Error! Requested File NOT FOUND: GET /missing\.bin")
    expect("get refused connection", host.run("get", f"http://{REFUSING_ADDRESS}/data.bin"), 1,
           err=r"connect unsuccessful")
    if sorted(os.listdir(host.work)) != before:
        fail("failed gets", f"the work folder changed to {sorted(os.listdir(host.work))}")
    host.bin_left_clean("failed gets")

    # Refused before anything is sent.
    Recorder.requests.clear()
    for args, status, message in [
            (["get", f"http://{PYTHON_ADDRESS}:99999/data.bin"], 2, r"port 99999 is not a port"),
            (["get", f"http://{PYTHON_ADDRESS}/sub/"], 2, r"names no file"),
            (["get", f"{PYTHON_ADDRESS}"], 2, r"names no file"),
            (["get", f"ftp://{PYTHON_ADDRESS}/data.bin"], 2, r"only http:// and https://"),
            (["get", f"http://{PYTHON_ADDRESS}/NETRECV.TXT"], 2, r"keeps NETRECV\.TXT for its own")]:
        expect("refused " + args[-1], host.run(*args), status, err=message)
    if Recorder.requests:
        fail("refused gets", f"the server saw {Recorder.requests}")

    # The library works in a folder of korval's own for each run: a file of the download's name
    # beside korval, or the library's spool file here, stays as it was.
    with open(os.path.join(host.bin, "data.bin"), "wb") as f:
        f.write(b"precious")
    host.write("NETRECV.TXT", "mine")
    expect("get beside files of those names", host.run("-q", "get", url), 0, out=r"^data\.bin: saved")
    with open(os.path.join(host.bin, "data.bin"), "rb") as f:
        if f.read() != b"precious":
            fail("get beside files of those names", "the file beside korval was changed")
    if host.read("NETRECV.TXT") != b"mine":
        fail("get beside files of those names", "NETRECV.TXT here was changed")
    os.remove(os.path.join(host.bin, "data.bin"))
    os.remove(host.path("NETRECV.TXT"))

    # A server that takes the request and never answers: the receive gives up after --timeout.
    silent = socket.socket()
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    silent.bind((SILENT_ADDRESS, 80))
    silent.listen(4)
    run = host.run("get", "--timeout", "1", f"http://{SILENT_ADDRESS}/stalled.bin")
    expect("get --timeout", run, 1, err=r"the download failed[\s\S]*longer than --timeout")
    if run.seconds > 30:
        fail("get --timeout", f"took {run.seconds:.1f} s")
    host.bin_left_clean("get --timeout")
    # Without --timeout the next bytes are waited for 900 s (as wget waits), and with --timeout 0
    # as long as the system waits: neither gives a silent server up within seconds.
    for args in ([], ["--timeout", "0"]):
        what = "get " + " ".join(args + ["(silent server)"])
        process = host.start("get", *args, f"http://{SILENT_ADDRESS}/stalled.bin")
        time.sleep(2)
        if process.poll() is not None:
            fail(what, f"ended after 2 s with status {process.returncode}")
        if options.wine:
            process.kill()
            process.communicate(timeout=60)
            for name in os.listdir(host.work):
                if name.startswith(".korval-get-"):
                    shutil.rmtree(host.path(name))
        else:
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=60)
            expect(what, Run(process.returncode, out.decode(), err.decode(), 0), 130,
                   err=r"Download cancelled")
    silent.close()
    timeout_hint_cases(host, scripted)

    if not options.wine:
        # Ctrl-C: the library stops the download before its next receive and deletes its spool.
        process = host.start("get", f"http://{PYTHON_ADDRESS}/slow.bin")
        time.sleep(0.6)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
        expect("get, Ctrl-C", Run(process.returncode, out.decode(), err.decode(), 0), 130,
               err=r"cancelling the download[\s\S]*Download cancelled")
        if os.path.exists(host.path("slow.bin")):
            fail("get, Ctrl-C", "slow.bin was left in the work folder")
        host.bin_left_clean("get, Ctrl-C")

        # Ctrl-C while nobody answers the connection attempt: the cancel ends the connect.
        full = FullListener(FULL_GET_ADDRESS)
        process = host.start("get", f"http://{FULL_GET_ADDRESS}/data.bin")
        time.sleep(0.6)
        started = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
        expect("get, Ctrl-C while connecting",
               Run(process.returncode, out.decode(), err.decode(), 0), 130,
               err=r"cancelling the download[\s\S]*Download cancelled")
        if time.monotonic() - started > 2:
            fail("get, Ctrl-C while connecting", f"took {time.monotonic() - started:.1f} s")
        full.close()
        host.bin_left_clean("get, Ctrl-C while connecting")

        # Every other way korval is ended that it can catch removes its working folder first; the
        # signal then ends korval, as a shell shows it: 130, 143, 129.
        for name, signals in [("second Ctrl-C", [signal.SIGINT, signal.SIGINT]),
                              ("SIGTERM", [signal.SIGTERM]), ("SIGHUP", [signal.SIGHUP])]:
            process = host.start("get", f"http://{PYTHON_ADDRESS}/slower.bin")
            time.sleep(0.8)
            for number in signals:
                process.send_signal(number)
                time.sleep(0.02)
            process.communicate(timeout=60)
            # A second Ctrl-C may come when the cancel has already ended korval with 130.
            if process.returncode != -signals[-1] and not (len(signals) == 2 and
                                                            process.returncode == 130):
                fail(f"get, {name}", f"exit status {process.returncode}, expected the signal "
                                     f"{int(signals[-1])}")
            shell = subprocess.run(["sh", "-c", f'"$0" get http://{PYTHON_ADDRESS}/slower.bin & '
                                    f'sleep 0.8; kill -{int(signals[-1])} $!; wait $!; echo $?',
                                    host.korval], cwd=host.work, capture_output=True)
            status = shell.stdout.decode().split()[-1:]
            if status != [str(128 + signals[-1])]:
                fail(f"get, {name}", f"the shell saw exit status {status}")
            host.bin_left_clean(f"get, {name}")
            if os.path.exists(host.path("slower.bin")):
                fail(f"get, {name}", "slower.bin was left in the work folder")

        # Two downloads at the same time, from one korval into two folders.
        os.makedirs(host.path("one"))
        os.makedirs(host.path("two"))
        runs = [subprocess.Popen([host.korval, "-q", "get", f"http://{PYTHON_ADDRESS}/slow.bin"],
                                 cwd=host.path(folder), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for folder in ("one", "two")]
        for folder, process in zip(("one", "two"), runs):
            out, err = process.communicate(timeout=60)
            if process.returncode != 0 or not os.path.exists(host.path(folder, "slow.bin")):
                fail("two gets at once", f"in {folder}: {process.returncode} {err.decode()!r}")

        # Run from korval's own folder, the download lands there and is not moved.
        run = host.run("-q", "get", "--md5", url, cwd=host.bin)
        expect("get in korval's folder", run, 0, out=r"^data\.bin: saved")
        for name in ("data.bin", "data.MD5"):
            path = os.path.join(host.bin, name)
            if not os.path.exists(path):
                fail("get in korval's folder", f"{name} is missing")
            else:
                os.remove(path)
        # Not on a terminal: a plain line every few seconds, then the summary.
        run = host.run("get", f"http://{PYTHON_ADDRESS}/slower.bin")
        if expect("get, progress lines", run, 0,
                  err=r"^korval: [\d.]+ KiB of 390\.6 KiB +\d+%, [\d.]+ KiB/s, 0:0\d left\n"
                      r"(korval: .*left\n)*korval: 390\.6 KiB of 390\.6 KiB 100% in "):
            lines = run.err.count("\n")
            if lines > 2 + run.seconds / 3 + 1:
                fail("get, progress lines", f"{lines} lines in {run.seconds:.1f} s")
        # The summary counts the body alone, not the answer's head, down to an empty body.
        run = host.run("get", f"http://{PYTHON_ADDRESS}/empty.bin")
        expect("get, an empty body", run, 0, out=r"^empty\.bin: saved, 0 bytes",
               err=r"\nkorval: 0 B of 0 B 100% in ")
        # On a terminal: one line redrawn, at most ten times a second.
        run = host.run("get", f"http://{PYTHON_ADDRESS}/slow.bin", tty=True)
        if expect("get on a terminal", run, 0, err=r"390\.6 KiB of 390\.6 KiB 100%"):
            draws = run.err.count("\r")
            if draws < 3 or draws > 10 * run.seconds + 2:
                fail("get on a terminal", f"{draws} redraws in {run.seconds:.1f} s")
    many_cases(host, site, data)
    location_cases(host, scripted)
    continue_cases(host, scripted)
    continue_query_cases(host, scripted)
    planted_folder_cases(host, scripted)
    host.bin_left_clean("get")
    host.remove()


def trickle(seconds, ending):
    """An answer that sends a head naming more than it brings, then a few bytes every quarter of a
    second for the seconds given, then ends as ending says: "reset", or "silent" (the connection
    held open, nothing more sent, until korval goes)."""
    def answer(headers, connection):
        connection.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n")
        for _ in range(int(seconds / 0.25)):
            connection.sendall(b"x" * 100)
            time.sleep(0.25)
        if ending == "silent":
            connection.settimeout(20)
            try:
                connection.recv(1)
            except OSError:
                pass
        return ending
    return answer


def timeout_hint_cases(host, scripted):
    """The --timeout line follows a failure that was the time-out, and no other: a connection
    reset fails with the same report, "Socket Error" and the number 0."""
    # Each reset follows some bytes: under Wine a reset before the first one reads as an empty
    # answer.
    scripted.answers["/reset.bin"] = trickle(0.25, "reset")
    scripted.answers["/trickle-reset.bin"] = trickle(1.5, "reset")
    scripted.answers["/trickle-silent.bin"] = trickle(1.5, "silent")
    hint = "korval: (a receive that waits longer than --timeout fails so)"
    # trickle-reset: bytes for longer than --timeout, then a reset; the call takes longer than the
    # time-out, none of its waits does.
    for path, timed_out in [("/reset.bin", False), ("/trickle-reset.bin", False),
                            ("/trickle-silent.bin", True)]:
        case = f"get --timeout 1, {path[1:]}"
        run = host.run("get", "--timeout", "1", f"http://{SCRIPTED_ADDRESS}{path}")
        if expect(case, run, 1, err=r"the download failed[\s\S]*Socket Error\n  Error number: 0\n"):
            if (hint in run.err) != timed_out:
                fail(case, f"the --timeout line is {'missing' if timed_out else 'shown'}: "
                           f"{run.err!r}")
        if run.seconds > 30:
            fail(case, f"took {run.seconds:.1f} s")
    host.bin_left_clean("get --timeout, reset connections")


class ChangingFile:
    """A file whose body and strong ETag a case changes between runs, served as a server that
    ignores If-Range does: a Range is answered with that range of the body as it is now. A 200
    is cut after cut bytes where cut is set (the connection closed), so that korval get -c keeps
    a partial."""

    def __init__(self, body, etag, cut=None):
        self.body, self.etag, self.cut = body, etag, cut

    def __call__(self, headers, connection):
        body = self.body
        asked = re.fullmatch(r"bytes=(\d+)-", headers.get("range", ""))
        if asked:
            start = int(asked.group(1))
            head = (f"HTTP/1.0 206 Partial Content\r\nContent-Length: {len(body) - start}\r\n"
                    f"Content-Range: bytes {start}-{len(body) - 1}/{len(body)}\r\n")
            sent = body[start:]
        else:
            head = f"HTTP/1.0 200 OK\r\nContent-Length: {len(body)}\r\n"
            sent = body if self.cut is None else body[:self.cut]
        connection.sendall(f'{head}ETag: "{self.etag}"\r\n\r\n'.encode() + sent)


def partials_left(host):
    """korval's -c folders, and the library's partials and records, anywhere under the host."""
    left = []
    for folder, folders, names in os.walk(host.root):
        left += [os.path.join(folder, name) for name in folders if name.startswith(".korval-c-")]
        left += [os.path.join(folder, name) for name in names
                 if re.fullmatch(r"R\w{6}\.(PRT|REC)", name, re.I)]
    return left


def clear_continued(host, name):
    """The file and whatever korval get -c left of it, before the next case."""
    for left in partials_left(host) + [host.path(name)]:
        if os.path.isdir(left):
            shutil.rmtree(left, ignore_errors=True)
        elif os.path.exists(left):
            os.remove(left)


def continue_cases(host, scripted):
    """korval get -c where the server's file is no longer the one the partial holds the start
    of, and the server answers the range anyway: korval says so, drops the partial and downloads
    the file afresh, once."""
    old = os.urandom(300000)
    afresh = ": the server's file no longer matches the partial download kept for it; " \
             "downloading it afresh\n"
    for case, path, new, etag, args in [
            ("get -c, the same ETag for another length", "/changed-length.bin",
             os.urandom(250000), "v1", []),
            ("get -c, If-Range ignored for another ETag", "/changed-etag.bin",
             os.urandom(300000), "v2", []),
            ("get -c -j 1, the same ETag for another length", "/changed-many.bin",
             os.urandom(250000), "v1", ["-j", "1"])]:
        url = f"http://{SCRIPTED_ADDRESS}{path}"
        name = path[1:]
        served = scripted.answers[path] = ChangingFile(old, "v1", cut=len(old) // 2)
        expect(case + ", broken", host.run("-q", "get", "-c", *args, url), 1)
        if len(partials_left(host)) != 3:
            fail(case, f"no partial kept after the break: {partials_left(host)}")
            clear_continued(host, name)
            continue
        served.body, served.etag, served.cut = new, etag, None
        scripted.requests.clear()
        run = host.run("-q", "get", "-c", *args, url)
        if expect(case, run, 0, out_exact=f"{name}: saved, {len(new)} bytes\n"):
            if run.err != "korval: " + url + afresh:
                fail(case, f"stderr is not the one line: {run.err!r}")
            if host.read(name) != new:
                fail(case, f"{name} is not the server's new file")
        ranges = [headers.get("range") for _, headers in scripted.requests]
        if ranges != [f"bytes={len(old) // 2}-", None]:
            fail(case, f"the ranges asked for: {ranges}")
        if partials_left(host):
            fail(case, f"left behind: {partials_left(host)}")
        clear_continued(host, name)

    # The fresh download breaks too: reported as any failure, no third request, and its partial
    # (of the new file) is what the next run continues.
    case = "get -c, the fresh download broken"
    url = f"http://{SCRIPTED_ADDRESS}/changed-twice.bin"
    new = os.urandom(250000)
    served = scripted.answers["/changed-twice.bin"] = ChangingFile(old, "v1", cut=len(old) // 2)
    host.run("-q", "get", "-c", url)
    served.body, served.cut = new, 100000
    scripted.requests.clear()
    run = host.run("-q", "get", "-c", url)
    if expect(case, run, 1, out_exact="", err=rf"^korval: {re.escape(url + afresh)}"
                                              r"korval: [^\n]*: the download failed"):
        if run.err.count(afresh) != 1:
            fail(case, f"stderr: {run.err!r}")
    if len(scripted.requests) != 2:
        fail(case, f"{len(scripted.requests)} requests, expected 2")
    served.cut = None
    scripted.requests.clear()
    run = host.run("-q", "get", "-c", url)
    if expect(case + ", continued", run, 0,
              out_exact=f"changed-twice.bin: saved, {len(new)} bytes\n", err_empty=True):
        if host.read("changed-twice.bin") != new:
            fail(case + ", continued", "changed-twice.bin is not the server's new file")
    ranges = [headers.get("range") for _, headers in scripted.requests]
    if ranges != ["bytes=100000-"]:
        fail(case + ", continued", f"the ranges asked for: {ranges}")
    if partials_left(host):
        fail(case + ", continued", f"left behind: {partials_left(host)}")
    clear_continued(host, "changed-twice.bin")

    # The same report where no partial was asked about (-x asks for the whole file as a range,
    # and this server answers another part): reported as it is, with -c too, and not made again.
    def another_part(headers, connection):
        connection.sendall(b'HTTP/1.0 206 Partial Content\r\nContent-Length: 100\r\n'
                           b'Content-Range: bytes 0-99/300000\r\nETag: "v1"\r\n\r\n' + old[:100])
    scripted.answers["/another-part.bin"] = another_part
    for args in (["-x", "2"], ["-c", "-x", "2"]):
        case = f"get {' '.join(args)}, another part answered"
        scripted.requests.clear()
        run = host.run("-q", "get", *args, f"http://{SCRIPTED_ADDRESS}/another-part.bin")
        if expect(case, run, 1, err=r"does not continue the partial download: [^\n]*asked for "
                                    r"bytes 0-\n  Error number: 519\n"):
            if afresh in run.err:
                fail(case, f"stderr: {run.err!r}")
        if len(scripted.requests) != 1:
            fail(case, f"{len(scripted.requests)} requests, expected 1")
        clear_continued(host, "another-part.bin")


def continue_query_cases(host, scripted):
    """korval get -c of a URL with a query: the partial is that request's, so another query of
    the same path is another download, and the first query continues its own partial."""
    case = "get -c URL?QUERY"
    body = os.urandom(200000)
    path = "/signed.bin"
    first, second = f"{path}?sig=1", f"{path}?sig=2"
    cut = scripted.answers[first] = ChangingFile(body, "v1", cut=len(body) // 2)
    scripted.answers[second] = ChangingFile(body, "v1")
    url = f"http://{SCRIPTED_ADDRESS}"
    expect(case + ", broken", host.run("-q", "get", "-c", url + first), 1)
    kept = sorted(partials_left(host))
    if len(kept) != 3:
        fail(case, f"no partial kept after the break: {kept}")
    scripted.requests.clear()
    run = host.run("-q", "get", "-c", url + second)
    expect(case + ", another query", run, 0, out_exact=f"signed.bin: saved, {len(body)} bytes\n")
    if [(line, headers.get("range")) for line, headers in scripted.requests] != \
            [(f"GET {second} HTTP/1.0", None)]:
        fail(case + ", another query", f"the server saw {scripted.requests}")
    if sorted(partials_left(host)) != kept:
        fail(case + ", another query", f"the first query's partial changed: {partials_left(host)}")
    os.remove(host.path("signed.bin"))
    cut.cut = None
    scripted.requests.clear()
    run = host.run("-q", "get", "-c", url + first)
    if expect(case + ", continued", run, 0, out_exact=f"signed.bin: saved, {len(body)} bytes\n"):
        if host.read("signed.bin") != body:
            fail(case + ", continued", "signed.bin is not the server's file")
    if [(line, headers.get("range")) for line, headers in scripted.requests] != \
            [(f"GET {first} HTTP/1.0", f"bytes={len(body) // 2}-")]:
        fail(case + ", continued", f"the server saw {scripted.requests}")
    if partials_left(host):
        fail(case, f"left behind: {partials_left(host)}")
    clear_continued(host, "signed.bin")
    for each in (first, second):
        del scripted.answers[each]


def planted_folder_cases(host, scripted):
    """korval get -c's working folder is named from the URL, so anyone who may write the folder
    can put a link there first: korval refuses it and writes nothing through it. (Under Wine a
    Unix link is a folder like any other, so this runs natively.)"""
    if options.wine:
        return
    case = "get -c, a link planted at its working folder"
    url = f"http://{SCRIPTED_ADDRESS}/planted.bin"
    body = os.urandom(200000)
    scripted.answers["/planted.bin"] = ChangingFile(body, "v1", cut=len(body) // 2)
    host.run("-q", "get", "-c", url)
    folders = [p for p in partials_left(host) if os.path.isdir(p)]
    if len(folders) != 1:
        fail(case, f"no working folder made: {partials_left(host)}")
        clear_continued(host, "planted.bin")
        return
    folder = folders[0]
    shutil.rmtree(folder)
    elsewhere = tempfile.mkdtemp(prefix="korval-elsewhere-")
    try:
        os.symlink(elsewhere, folder)
        run = host.run("-q", "get", "-c", url)
        expect(case, run, 1, err=r"not a folder of its own")
        if os.listdir(elsewhere):
            fail(case, f"written through the link: {os.listdir(elsewhere)}")
        if os.path.exists(host.path("planted.bin")):
            fail(case, "planted.bin was saved")
        if not os.path.islink(folder):
            fail(case, "the planted link is gone")
    finally:
        os.remove(folder)
        shutil.rmtree(elsewhere, ignore_errors=True)
    clear_continued(host, "planted.bin")


def no_work_folders(case, host):
    left = [name for name in os.listdir(host.work) if name.startswith(".korval-get-")]
    if left:
        fail(case, f"working folders left: {left}")


def many_cases(host, site, data):
    """korval get with several URLs, -i and -j: each download in a session of its own."""
    base = f"http://{PYTHON_ADDRESS}"
    for name in ("data.bin", "data.MD5", "README", "README.MD5", "x.txt", "x.MD5", "empty.bin",
                 "empty.MD5"):
        if os.path.exists(host.path(name)):
            os.remove(host.path(name))
    run = host.run("get", "--md5", "-j", "3", f"{base}/data.bin", f"{base}/README",
                   f"{base}/sub/x.txt", f"{base}/missing.bin", f"{base}/empty.bin")
    case = "get several URLs"
    if expect(case, run, 1, err=rf"^korval: {re.escape(base)}/missing\.bin: the download failed; "
                                r"the library reports:\n  Error! Requested File NOT FOUND: "
                                r"GET /missing\.bin\n  Error number: 505\n"):
        lines = sorted(run.out.splitlines())
        wanted = sorted([f"data.bin: saved, {len(data)} bytes",
                         f"data.MD5: MD5 {hashlib.md5(data).hexdigest()}",
                         "README: saved, 8 bytes",
                         f"README.MD5: MD5 {hashlib.md5(b'read me' + bytes([10])).hexdigest()}",
                         "x.txt: saved, 1460 bytes",
                         f"x.MD5: MD5 {hashlib.md5(b'x' * 1460).hexdigest()}",
                         "empty.bin: saved, 0 bytes",
                         f"empty.MD5: MD5 {hashlib.md5(b'').hexdigest()}"])
        if lines != wanted:
            fail(case, f"stdout lines {lines}")
        if not run.err.rstrip().endswith("korval: 4 files saved, 1 failed"):
            fail(case, f"no summary at the end: {run.err!r}")
        for name, source in [("data.bin", "data.bin"), ("README", "README"), ("x.txt", "sub/x.txt"),
                             ("empty.bin", "empty.bin")]:
            with open(os.path.join(site, source), "rb") as f:
                if host.read(name) != f.read():
                    fail(case, f"{name} differs from what the server holds")
        for sidecar in ("data.MD5", "README.MD5", "x.MD5", "empty.MD5"):
            md5sum_accepts(case, host, sidecar)
    no_work_folders(case, host)

    # -i: a list of URLs, blank lines and # comments skipped, "-" for standard input; -q says
    # nothing but the files saved.
    host.write("list.txt", f"{base}/slow.bin\n\n# a comment\n  {base}/empty.bin  \n")
    run = host.run("-q", "get", "-i", "list.txt", "-j", "2")
    if expect("get -i", run, 0, err_empty=True):
        if sorted(run.out.splitlines()) != ["empty.bin: saved, 0 bytes",
                                            "slow.bin: saved, 400000 bytes"]:
            fail("get -i", f"stdout {run.out!r}")
    command = ([options.wine] if options.wine else []) + [host.korval, "get", "-i", "-"]
    done = subprocess.run(command, cwd=host.work, input=f"{base}/README\n".encode(),
                          capture_output=True, timeout=120)
    expect("get -i -", Run(done.returncode, done.stdout.decode(),
                           done.stderr.decode().replace("\r\n", "\n"), 0), 0,
           out_exact="README: saved, 8 bytes\n", err=r"korval: 1 file saved, 0 failed")
    no_work_folders("get -i", host)

    # Refused before anything is fetched.
    before = sorted(os.listdir(host.work))
    for case, args, message in [
            ("get -O with two URLs", ["-O", "x", f"{base}/README", f"{base}/data.bin"],
             r"-O names one file: it takes one URL, not 2"),
            ("get --ip with two URLs", ["--ip", PYTHON_ADDRESS, f"{base}/README", f"{base}/data.bin"],
             r"--ip stands for the host of one URL"),
            ("get -j 0", ["-j", "0", f"{base}/README"], r"-j takes a number of downloads at once, "
                                                        r"1 to 64, not \"0\""),
            ("get -j 65", ["-j", "65", f"{base}/README"], r"1 to 64, not \"65\""),
            ("get -j x", ["-j", "x", f"{base}/README"], r"1 to 64, not \"x\""),
            ("get, two URLs to one name", [f"{base}/README", f"{base}/sub/README"],
             r"sub/README: another URL of this run saves to README"),
            ("get --md5, two URLs to one sidecar", ["--md5", f"{base}/a.tar.gz", f"{base}/a.tar.xz"],
             r"a\.tar\.xz: another URL of this run saves to a\.tar\.xz or its sidecar"),
            ("get -i of a missing file", ["-i", "no-such-list.txt"], r"-i no-such-list\.txt: "
                                                                     r"cannot be read"),
            ("get -i of an empty list", ["-i", "empty-list.txt"], r"names no URL")]:
        if case == "get -i of an empty list":
            host.write("empty-list.txt", "# nothing\n")
            before = sorted(os.listdir(host.work))
        expect(case, host.run("get", *args), 2, err=message)
        if sorted(os.listdir(host.work)) != before:
            fail(case, f"the work folder changed to {sorted(os.listdir(host.work))}")
    for name in ("list.txt", "empty-list.txt", "slow.bin", "empty.bin", "README"):
        if os.path.exists(host.path(name)):
            os.remove(host.path(name))

    for name in ("data.bin", "data.MD5"):
        if os.path.exists(host.path(name)):
            os.remove(host.path(name))

    if not options.wine:
        # On a terminal: a line per running download and a total line, redrawn.
        run = host.run("get", "-j", "2", f"{base}/slow.bin", f"{base}/slower.bin", tty=True)
        case = "get several on a terminal"
        if expect(case, run, 0, err=r"  slow(er)?\.bin  [\d.]+ KiB of 390\.6 KiB"):
            if not re.search(r"korval: [01] of 2 done, 0 failed, [\d.]+ (KiB|MiB|B) running",
                             run.err):
                fail(case, f"no total line: {run.err!r}")
            if "korval: 2 files saved, 0 failed" not in run.err:
                fail(case, "no summary")
        for name in ("slow.bin", "slower.bin"):
            if os.path.exists(host.path(name)):
                os.remove(host.path(name))

        # Ctrl-C cancels every running download and removes every working folder; nothing that
        # had not finished is left.
        process = host.start("get", "-j", "2", f"{base}/slow.bin", f"{base}/slower.bin",
                             f"{base}/data.bin")
        time.sleep(0.6)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
        case = "get several, Ctrl-C"
        expect(case, Run(process.returncode, out.decode(), err.decode(), 0), 130,
               err=r"cancelling the downloads[\s\S]*Download cancelled[\s\S]*Download cancelled"
                   r"[\s\S]*korval: 0 files saved, 2 failed, 1 not started")
        for name in ("slow.bin", "slower.bin", "data.bin"):
            if os.path.exists(host.path(name)):
                fail(case, f"{name} was left in the work folder")
        no_work_folders(case, host)


# --- manifest ------------------------------------------------------------------------------------

def group_manifest():
    if not exports("ManifestTools"):
        print("skipped: the library does not export ManifestTools")
        return 77
    host = Host()
    sep = separator()
    host.write(os.path.join("tree", "a.txt"), "alpha")
    host.write(os.path.join("tree", "b.txt"), "bravo")
    expect("manifest build", host.run("manifest", "build", "tree"), 0,
           out_exact=f"tree: 2 files recorded in tree{sep}MANIFEST.TXT\n")
    expect("manifest verify", host.run("manifest", "verify", "tree"), 0,
           out_exact="tree: 2 files match MANIFEST.TXT\n")
    expect("manifest verify --files-only", host.run("manifest", "verify", "--files-only", "tree"),
           0, out_exact="tree: 2 files match MANIFEST.TXT\n")
    for threads in ("1", "4", "0"):
        expect("manifest build --threads " + threads,
               host.run("manifest", "build", "--threads", threads, "tree"), 0,
               out_exact=f"tree: 2 files recorded in tree{sep}MANIFEST.TXT\n")
        expect("manifest verify --threads " + threads,
               host.run("manifest", "verify", "--threads=" + threads, "tree"), 0,
               out_exact="tree: 2 files match MANIFEST.TXT\n")
    host.write(os.path.join("tree", "b.txt"), "brav0")
    for args in (["manifest", "verify", "tree"], ["manifest", "verify", "--files-only", "tree"]):
        expect(" ".join(args) + " after a change", host.run(*args), 1,
               out_exact=f"tree{sep}b.txt\n", err=r"tree: verification failed")

    for args in (["manifest", "verify", "tree"], ["manifest", "verify", "--files-only", "tree"]):
        if "may differ" in host.run(*args).err:
            fail(" ".join(args) + " after a change", "says more files may differ; all are listed")

    # Twenty changed files: the library lists what fits its 250 characters, and korval says that
    # more may differ, whichever file the list stopped at.
    for i in range(20):
        host.write(os.path.join("many", f"a-file-with-a-longer-name-{i:02}.txt"), "before")
    host.run("manifest", "build", "many")
    for i in range(20):
        host.write(os.path.join("many", f"a-file-with-a-longer-name-{i:02}.txt"), "after!")
    for args in (["manifest", "verify", "many"], ["manifest", "verify", "--files-only", "many"]):
        run = host.run(*args)
        if expect(" ".join(args) + ", 20 changed", run, 1,
                  out=rf"^many{re.escape(sep)}a-file-with-a-longer-name-\d\d\.txt$",
                  err=r"more files may differ"):
            listed = run.out.splitlines()
            if not 1 < len(listed) < 20:
                fail(" ".join(args) + ", 20 changed", f"lists {len(listed)} files")

    host.write(os.path.join("user", "MANIFEST.TXT"), "[PRODUCT]\nFolders=\nExclude=user.cfg\n")
    host.write(os.path.join("user", "app.exe"), "app")
    host.write(os.path.join("user", "user.cfg"), "colour=blue")
    expect("manifest build excluded", host.run("manifest", "build", "user"), 0,
           out_exact=f"user: 1 file recorded in user{sep}MANIFEST.TXT, and 1 excluded file\n")
    host.write(os.path.join("user", "user.cfg"), "colour=red!")
    expect("manifest verify excluded changed", host.run("manifest", "verify", "user"), 0,
           out_exact="user: 1 file matches MANIFEST.TXT\n"
                     "user: excluded files that differ (they do not fail the check):\n"
                     f"user{sep}user.cfg\n")

    folders_cases(host, sep)

    os.makedirs(host.path("empty"))
    expect("manifest build empty", host.run("manifest", "build", "empty"), 0,
           out_exact=f"empty: 0 files recorded in empty{sep}MANIFEST.TXT\n")
    expect("manifest verify empty", host.run("manifest", "verify", "empty"), 1,
           err=r"empty: MANIFEST.TXT records no files")
    os.makedirs(host.path("bare"))
    expect("manifest verify without manifest", host.run("manifest", "verify", "bare"), 1,
           err=r"bare: no MANIFEST.TXT there")
    expect("manifest build missing folder", host.run("manifest", "build", "nowhere"), 1,
           err=r"nowhere: no such folder")
    host.bin_left_clean("manifest")
    host.remove()


def folders_cases(host, sep):
    """Which subfolders a build records: the Folders key, written by --folders or --all-folders,
    and the one-line note naming the subfolders it leaves out."""
    for name, text in [("top.txt", "top"), ("docs/guide.txt", "guide"),
                       ("docs/api/ref.txt", "ref"), ("img/logo.png", "logo")]:
        host.write(os.path.join("deep", *name.split("/")), text)
    manifest = os.path.join("deep", "MANIFEST.TXT")
    docs_api = f"docs{sep}api"
    run = host.run("manifest", "build", "deep")
    expect("manifest build, subfolders left out", run, 0,
           out_exact=f"deep: 1 file recorded in deep{sep}MANIFEST.TXT\n",
           err=rf"^korval: note: deep: 3 subfolders left out \(the Folders key does not name "
               rf"them\): docs, {re.escape(docs_api)}, img \(--folders LIST or --all-folders")
    if run.err.count("\n") != 1:
        fail("manifest build, subfolders left out", f"the note is not one line: {run.err!r}")
    run = host.run("manifest", "build", "--folders", f"docs,docs{sep}api", "deep")
    expect("manifest build --folders", run, 0,
           out_exact=f"deep: 3 files recorded in deep{sep}MANIFEST.TXT\n",
           err=r"^korval: note: deep: 1 subfolder left out \(the Folders key does not name it\): "
               r"img ")
    if b"Folders=docs,docs\\api\r\n" not in host.read(manifest):
        fail("manifest build --folders", f"MANIFEST.TXT holds {host.read(manifest)!r}")
    run = host.run("manifest", "build", "--all-folders", "deep")
    expect("manifest build --all-folders", run, 0, err_empty=True,
           out_exact=f"deep: 4 files recorded in deep{sep}MANIFEST.TXT\n")
    # A later build without the option keeps the key, and so every subfolder.
    expect("manifest build after --all-folders", host.run("manifest", "build", "deep"), 0,
           err_empty=True, out_exact=f"deep: 4 files recorded in deep{sep}MANIFEST.TXT\n")
    # A file changed in a subfolder fails the verification now that the subfolder is recorded.
    host.write(os.path.join("deep", "docs", "api", "ref.txt"), "REF")
    expect("manifest verify, subfolder file changed", host.run("manifest", "verify", "deep"), 1,
           out_exact=f"deep{sep}docs{sep}api{sep}ref.txt\n", err=r"verification failed")
    expect("manifest build --folders ''", host.run("manifest", "build", "--folders", "", "deep"),
           0, out_exact=f"deep: 1 file recorded in deep{sep}MANIFEST.TXT\n",
           err=r"3 subfolders left out")

    # The rest of a hand-written manifest stays as it was: comments, other keys, other sections.
    host.write(os.path.join("deep", "MANIFEST.TXT"),
               "; written by hand\n[Other]\nFolders=not-ours\n[product]\nExclude=logo.png\n"
               "folders = docs\n")
    expect("manifest build --folders, hand-written manifest",
           host.run("manifest", "build", "--folders", "img", "deep"), 0,
           out_exact=f"deep: 1 file recorded in deep{sep}MANIFEST.TXT, and 1 excluded file\n")
    text = host.read(manifest).decode().replace("\r\n", "\n")
    for line in ("; written by hand", "[Other]\nFolders=not-ours\n", "Exclude=logo.png",
                 "Folders=img\n"):
        if line not in text:
            fail("manifest build --folders, hand-written manifest", f"{line!r} not in {text!r}")
    if "folders = docs" in text:
        fail("manifest build --folders, hand-written manifest", "the older key is still there")
    # A manifest without a PRODUCT section gets one.
    host.write(os.path.join("deep", "MANIFEST.TXT"), "[FILES]\n")
    expect("manifest build --folders, no PRODUCT section",
           host.run("manifest", "build", "--folders", "docs", "deep"), 0,
           out_exact=f"deep: 2 files recorded in deep{sep}MANIFEST.TXT\n")

    before = host.read(manifest)
    for items, message in [("nowhere", r"nowhere is not a subfolder there"),
                           (f"docs{sep}..{sep}img", r"without \"\.\" or \"\.\.\" steps"),
                           ("..", r"without \"\.\" or \"\.\.\" steps"),
                           (f"{sep}docs", r"is not a path relative to the folder"),
                           ("docs,,img", r"an empty item")]:
        expect(f"manifest build --folders {items}",
               host.run("manifest", "build", "--folders", items, "deep"), 2, err=message)
    if host.read(manifest) != before:
        fail("manifest build --folders refused", "MANIFEST.TXT changed")


GROUPS = {"usage": group_usage, "check": group_check, "md5": group_md5, "sha256": group_sha256,
          "get": group_get, "manifest": group_manifest}
NETWORK_GROUPS = {"check", "get"}


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=sorted(GROUPS))
    parser.add_argument("--korval", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--wine", metavar="EMULATOR", help="run korval.exe through this Wine command")
    options = parser.parse_args()
    if options.group in NETWORK_GROUPS and os.environ.get("KORVAL_IN_NETNS") != "1":
        os.execv(NETNS_RUN, [NETNS_RUN, sys.executable] + sys.argv)
    status = GROUPS[options.group]() or 0
    if failures:
        print(f"{len(failures)} case(s) failed")
        return 1
    if status == 0:
        print(f"cli {options.group}: every case held")
    return status


if __name__ == "__main__":
    sys.exit(main())
