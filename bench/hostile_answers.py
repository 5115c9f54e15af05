#!/usr/bin/env python3
# Hostile and odd HTTP answers, each served byte for byte from a loopback server to `korval get`
# and to `curl --http1.0` side by side: whether each saved the body, refused the answer, or saved
# something that is not the body (the one verdict that must never occur for korval).
# usage (inside a private network namespace, as tests/support/netns-run gives):
#   tests/support/netns-run python3 bench/hostile_answers.py build/native/korval
import os, socket, subprocess, sys, tempfile, threading, shutil, time
korval = sys.argv[1]
B = b"line one\r\n\r\nline two\n"
big = os.urandom(100000)
def chunk(data, size):
    out = b""
    for i in range(0, len(data), size):
        p = data[i:i+size]
        out += b"%x\r\n" % len(p) + p + b"\r\n"
    return out + b"0\r\n\r\n"
# (name, raw answer, expected body or None when the answer must be refused)
cases = [
 ("chunked one", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n-foo-\n\r\n0\r\n\r\n", b"-foo-\n"),
 ("chunked many", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(big, 777), big),
 ("chunked 1-byte chunks", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(B, 1), B),
 ("chunked upper-case TE", b"HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n" + chunk(B, 5), B),
 ("chunked ext+trailer", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", b"hello"),
 ("chunked bare LF", b"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n", b"hello"),
 ("chunked with CL", b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", b"hello"),
 ("chunked cut", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nab", None),
 ("chunked cut before 0", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", None),
 ("chunked bad hex", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", None),
 ("chunked overflow", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\nhello\r\n0\r\n\r\n", None),
 ("chunked no CRLF after data", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhelloXX\r\n0\r\n\r\n", None),
 ("gzip TE", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b\x08\x00", None),
 ("gzip, chunked TE", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\n\x1f\x8b\x08\x00\r\n0\r\n\r\n", None),
 ("bare LF head, CRLFCRLF in body", b"HTTP/1.0 200 OK\nContent-Type: text/plain\n\n" + B, B),
 ("bare LF head with CL", b"HTTP/1.0 200 OK\nContent-Length: %d\n\n" % len(B) + B, B),
 ("mixed line ends", b"HTTP/1.0 200 OK\r\nX: 1\n\r\n" + B, B),
 ("CRLF head", b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(B) + B, B),
 ("100 then 200", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(B) + B, B),
 ("102, 103 then 200", b"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n\r\n" + B, B),
 ("CL too short", b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n" + B, None),
 ("CL too long (cut)", b"HTTP/1.0 200 OK\r\nContent-Length: 500\r\n\r\n" + B, None),
 ("head of 8 KB", b"HTTP/1.1 200 OK\r\nSet-Cookie: " + b"c" * 8000 + b"\r\nContent-Length: %d\r\n\r\n" % len(B) + B, B),
 ("head of 40 KB, bare LF", b"HTTP/1.1 200 OK\n" + b"".join(b"Link: <https://cdn.example/%05d.css>; rel=preload\n" % i for i in range(800)) + b"\n" + B, B),
 ("head past 64 KiB", b"HTTP/1.1 200 OK\r\nX-Pad: " + b"p" * 70000 + b"\r\n\r\n" + B, None),
 ("CL 6badness", b"HTTP/1.1 200 OK\r\nContent-Length: 6badness\r\n\r\n" + B, None),
 ("CL +21", b"HTTP/1.1 200 OK\r\nContent-Length: +21\r\n\r\n" + B, None),
 ("CL empty", b"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n" + B, None),
 ("CL two different", b"HTTP/1.1 200 OK\r\nContent-Length: 21\r\nContent-Length: 20\r\n\r\n" + B, None),
 ("CL list differing", b"HTTP/1.1 200 OK\r\nContent-Length: 21, 20\r\n\r\n" + B, None),
 ("CL repeated equal", b"HTTP/1.1 200 OK\r\nContent-Length: 21\r\ncontent-length: 21\r\n\r\n" + B, B),
 ("CL list equal", b"HTTP/1.1 200 OK\r\nContent-Length: 21, 21\r\n\r\n" + B, B),
 ("CL blanks around", b"HTTP/1.1 200 OK\r\nContent-Length: \t21 \r\n\r\n" + B, B),
 ("CL past 64 bits", b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n" + B, None),
 ("NUL in head", b"HTTP/1.1 200 OK\r\nX: a\x00b\r\n\r\n" + B, None),
 ("17 interims", b"HTTP/1.1 102 Processing\r\n\r\n" * 17 + b"HTTP/1.1 200 OK\r\n\r\n" + B, None),
 ("101 switching", b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + B, None),
 ("no status line", b"ICY 200 OK\r\n\r\n" + B, None),
 ("status 2x0", b"HTTP/1.1 2x0 OK\r\n\r\n" + B, None),
 ("302 endless body", b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n" + b"x" * 3000000, None),
 ("404 with CL", b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!", None),
 ("chunked, a Content-Length trailer", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nContent-Length: 99\r\n\r\n", b"hello"),
 ("TE identity", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n" + B, None),
]
results = {"right": 0, "refused": 0, "wrong": 0}
rows = []
for index, (name, raw, want) in enumerate(cases):
    host = "127.0.77.%d" % (index + 1)
    listener = socket.socket(); listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 80)); listener.listen(4)
    def serve(l=listener, raw=raw):
        while True:
            try:
                c, _ = l.accept()
            except OSError:
                return
            c.settimeout(2)
            try:
                c.recv(65536)
            except OSError:
                pass
            try:
                c.sendall(raw)
            except OSError:
                pass  # the client stopped reading: an answer it had decided on
            c.close()
    t = threading.Thread(target=serve, daemon=True); t.start()
    outcome = {}
    for tool in ("korval", "curl"):
        d = tempfile.mkdtemp()
        started = time.monotonic()
        if tool == "korval":
            p = subprocess.run([korval, "-q", "get", "http://%s/file.bin" % host], cwd=d, capture_output=True, timeout=60)
        else:
            p = subprocess.run(["curl", "--http1.0", "-s", "-f", "-o", "file.bin", "http://%s/file.bin" % host], cwd=d, capture_output=True, timeout=60)
        took = time.monotonic() - started
        path = os.path.join(d, "file.bin")
        saved = open(path, "rb").read() if os.path.exists(path) else None
        if p.returncode == 0 and saved is not None:
            verdict = "right" if saved == want else "wrong"
        else:
            verdict = "refused"
        outcome[tool] = (verdict, p.returncode, (p.stderr.decode(errors="replace").strip().splitlines() or [""])[-2:], took)
        shutil.rmtree(d)
    listener.close()
    k = outcome["korval"][0]
    # a refusal is right when the answer must be refused
    kv = "right" if (k == "right" or (k == "refused" and want is None)) else ("refused" if k == "refused" else "wrong")
    results[kv] += 1
    rows.append((name, want is not None, outcome["korval"][0], outcome["curl"][0], outcome["korval"][3], outcome["curl"][3], " | ".join(outcome["korval"][2])[:100]))
for r in rows:
    print("%-34s %-6s korval:%-8s %5.2fs  curl:%-8s %5.2fs  %s" % (r[0], "body" if r[1] else "refuse", r[2], r[4], r[3], r[5], r[6]))
print("korval: %d saved right or refused as they must be, %d refused, %d saved wrong (of %d)" % (results["right"], results["refused"], results["wrong"], len(cases)))

# A 302 whose body never ends: how long korval takes to give its report, and how much the server
# wrote before korval's close reached it.
listener = socket.socket(); listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.78.1", 80)); listener.listen(4)
written = [0]
def endless():
    c, _ = listener.accept(); c.recv(65536)
    c.sendall(b"HTTP/1.0 302 Found\r\nLocation: http://127.0.78.1/other.bin\r\n\r\n")
    filler = b"f" * 65536
    try:
        while True:
            c.sendall(filler); written[0] += len(filler)
    except OSError:
        pass
threading.Thread(target=endless, daemon=True).start()
d = tempfile.mkdtemp()
started = time.monotonic()
p = subprocess.run([korval, "-q", "get", "--no-follow", "http://127.0.78.1/file.bin"], cwd=d, capture_output=True, timeout=120)
took = time.monotonic() - started
time.sleep(0.2)
shutil.rmtree(d)
print("endless 302: korval status %d after %.3f s; the server wrote %d bytes before the close" % (p.returncode, took, written[0]))
sys.exit(1 if results["wrong"] else 0)
