#!/usr/bin/env python3
"""Servers that make a client wait, for the table of time-outs and cancels: a listener whose
accept queue is full, TLS servers that never answer or trickle their handshake, and plain and TLS
servers that fall silent or trickle their bytes before the head or in the middle of the body.
Each behaviour has a port of its own on 127.0.0.1 (the test certificate names that address);
the driver runs with KORVAL_TEST_TRUST set to the test CA, as it takes the path.

Trickles send one byte every 50 ms: "a while" sends TRICKLE_BYTES of them (its last byte comes
TRICKLE_SPAN_MS after its first, or later), then says nothing more; "forever" trickles until the
client goes.

usage: deadline_servers.py <pki folder> <driver> [emulator...]   (inside a network namespace)
"""
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"
# Below the system's ephemeral ports (32768 and up): a client socket of an earlier suite, or its
# TIME_WAIT, on one of these ports would make a bind fail.
BASE = 27100
TRICKLE_STEP = 0.05
TRICKLE_BYTES = 12
TRICKLE_SPAN_MS = int((TRICKLE_BYTES - 1) * TRICKLE_STEP * 1000)
HEAD = b"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n"
FIRST = bytes((i * 7 + 3) % 251 for i in range(5000))

# port offset: (transport, behaviour)
BEHAVIOURS = {
    1: ("plain", "silent-head"),
    2: ("plain", "trickle-head-a-while"),
    3: ("plain", "trickle-head-forever"),
    4: ("plain", "silent-body"),
    5: ("plain", "trickle-body-a-while"),
    6: ("plain", "trickle-body-forever"),
    10: ("tls", "silent-handshake"),
    11: ("tls", "trickle-handshake"),
    12: ("tls", "silent-head"),
    13: ("tls", "trickle-head-a-while"),
    14: ("tls", "trickle-head-forever"),
    15: ("tls", "silent-body"),
    16: ("tls", "trickle-body-a-while"),
    17: ("tls", "trickle-body-forever"),
    18: ("tls12", "close-after-hello"),
}
FULL_QUEUE = 0


class Gone(Exception):
    pass


def wait_for_close(raw):
    """Holds the connection, saying nothing, until the client goes."""
    raw.settimeout(None)
    try:
        while raw.recv(65536):
            pass
    except OSError:
        pass


def trickle(raw, data, forever):
    """Sends data one byte per step; a while: its first TRICKLE_BYTES; forever: all of it, again
    and again."""
    sent = 0
    while True:
        for byte in data:
            if sent > 0:
                time.sleep(TRICKLE_STEP)
            try:
                raw.sendall(bytes([byte]))
            except OSError:
                raise Gone()
            sent += 1
            if not forever and sent == TRICKLE_BYTES:
                return


def read_request(receive):
    request = b""
    while b"\r\n\r\n" not in request:
        piece = receive()
        if not piece:
            raise Gone()
        request += piece
    return request


def answer(behaviour, send, send_trickled):
    """Sends what the behaviour says after the request has come."""
    if behaviour == "silent-head":
        return
    if behaviour.startswith("trickle-head"):
        send_trickled(HEAD + FIRST, behaviour.endswith("forever"))
        return
    send(HEAD + FIRST)
    if behaviour.startswith("trickle-body"):
        send_trickled(FIRST, behaviour.endswith("forever"))


def serve_plain(raw, behaviour):
    read_request(lambda: raw.recv(65536))
    answer(behaviour, raw.sendall, lambda data, forever: trickle(raw, data, forever))


class TlsPeer:
    """A server-side TLS object over memory, so that its bytes can go out at any pace."""

    def __init__(self, context, raw):
        self.raw = raw
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)

    def pump_in(self):
        piece = self.raw.recv(65536)
        if not piece:
            raise Gone()
        self.incoming.write(piece)

    def pending(self):
        return self.outgoing.read()

    def flush(self):
        data = self.pending()
        if data:
            self.raw.sendall(data)

    def handshake(self, trickled=False, close_after_hello=False):
        while True:
            try:
                self.tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            data = self.pending()
            if data:
                if trickled:
                    trickle(self.raw, data, True)
                    return False
                self.raw.sendall(data)
                if close_after_hello:
                    # The server's whole first flight, then the connection goes: the client's
                    # next writes meet a closed peer.
                    self.raw.close()
                    raise Gone()
            if done:
                return True
            self.pump_in()

    def receive(self):
        while True:
            try:
                return self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.flush()
                self.pump_in()

    def records(self, data):
        self.tls.write(data)
        return self.pending()


def serve_tls(raw, behaviour, contexts):
    context = contexts["tls12" if behaviour == "close-after-hello" else "tls"]
    if behaviour == "silent-handshake":
        wait_for_close(raw)
        return
    peer = TlsPeer(context, raw)
    if not peer.handshake(trickled=behaviour == "trickle-handshake",
                          close_after_hello=behaviour == "close-after-hello"):
        return
    read_request(peer.receive)
    peer.flush()
    answer(behaviour, lambda data: raw.sendall(peer.records(data)),
           lambda data, forever: trickle(raw, peer.records(data), forever))


def serve(raw, transport, behaviour, contexts):
    try:
        if transport == "plain":
            serve_plain(raw, behaviour)
        else:
            serve_tls(raw, behaviour, contexts)
        wait_for_close(raw)
    except (Gone, OSError, ssl.SSLError):
        pass
    finally:
        try:
            raw.close()
        except OSError:
            pass


def listen(offset, transport, behaviour, contexts):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((HOST, BASE + offset))
    listener.listen(16)

    def run():
        while True:
            raw, _ = listener.accept()
            threading.Thread(target=serve, args=(raw, transport, behaviour, contexts),
                             daemon=True).start()

    threading.Thread(target=run, daemon=True).start()
    return listener


def full_listener():
    """A listener that never accepts, its queue filled, so that a further attempt hangs."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((HOST, BASE + FULL_QUEUE))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        filler = socket.socket()
        filler.setblocking(False)
        try:
            filler.connect((HOST, BASE + FULL_QUEUE))
        except BlockingIOError:
            pass
        fillers.append(filler)
    time.sleep(0.2)
    return listener, fillers


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    pki, driver, emulator = sys.argv[1], sys.argv[2], sys.argv[3:]
    contexts = {}
    for name, version in (("tls", ssl.TLSVersion.TLSv1_2), ("tls12", ssl.TLSVersion.TLSv1_2)):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = version
        if name == "tls12":
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(os.path.join(pki, "good.pem"), os.path.join(pki, "good.key"))
        contexts[name] = context
    held = [full_listener()]
    for offset, (transport, behaviour) in BEHAVIOURS.items():
        held.append(listen(offset, transport, behaviour, contexts))
    trust = os.path.join(pki, "ca.pem")
    if emulator:
        trust = "Z:" + trust.replace("/", "\\")
    environment = dict(os.environ, KORVAL_TEST_TRUST=trust, KORVAL_TEST_BASE_PORT=str(BASE),
                       KORVAL_TEST_TRICKLE_MS=str(TRICKLE_SPAN_MS))
    fifo = os.path.join(pki, "roots.fifo")
    os.mkfifo(fifo)
    environment["KORVAL_TEST_FIFO"] = ("Z:" + fifo.replace("/", "\\")) if emulator else fifo
    return subprocess.call(emulator + [driver], env=environment)


if __name__ == "__main__":
    sys.exit(main())
