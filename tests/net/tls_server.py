#!/usr/bin/env python3
"""A scripted TLS server for the download tests: each path ends its answer in a way of its own,
with or without the close alert, so that the client's rule for ends without it can be seen.

usage: tls_server.py <address> <certificate> <key>     (port 443, until killed)
"""
import socket
import ssl
import struct
import sys
import threading
import time

BODY = bytes((i * 7 + 3) % 251 for i in range(100000))


def answer(path):
    """(head, body, end) for a path; end is 'alert', 'cut', 'reset' or 'stall'."""
    half = BODY[: len(BODY) // 2]
    length = b"Content-Length: %d\r\n" % len(BODY)
    table = {
        "/nolength.bin": (b"", BODY, "alert"),
        "/nolength-cut.bin": (b"", BODY, "cut"),
        "/length-cut-met.bin": (length, BODY, "cut"),
        "/length-cut-short.bin": (length, half, "cut"),
        "/length-alert-short.bin": (length, half, "alert"),
        "/reset.bin": (length, half, "reset"),
        "/stall.bin": (length, half, "stall"),
    }
    if path == "/status500.bin":
        return b"HTTP/1.0 500 Internal Server Error\r\n\r\n", b"", "alert"
    head, body, end = table.get(path, (None, b"", "alert"))
    if head is None:
        return b"HTTP/1.0 404 Not Found\r\n\r\n", b"", "alert"
    return b"HTTP/1.0 200 OK\r\n" + head + b"\r\n", body, end


def serve(context, raw):
    try:
        raw.settimeout(10)
        conn = context.wrap_socket(raw, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request and b"\n\n" not in request:
            piece = conn.recv(4096)
            if not piece:
                return
            request += piece
        path = request.split(b" ")[1].decode("latin-1")
        head, body, end = answer(path)
        conn.sendall(head)
        for i in range(0, len(body), 16384):
            conn.sendall(body[i : i + 16384])
        # The wrapped socket holds the connection now (wrap_socket detached raw).
        if end == "alert":
            try:
                conn.unwrap().close()
            except (OSError, ssl.SSLError):
                conn.close()
        elif end == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
        elif end == "stall":
            time.sleep(30)
            conn.close()
        else:
            # No close alert: the connection just ends.
            conn.shutdown(socket.SHUT_RDWR)
            conn.close()
    except (OSError, ssl.SSLError, IndexError):
        raw.close()


def main():
    address, certificate, key = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(certificate, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 443))
    listener.listen(16)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(context, raw), daemon=True).start()


if __name__ == "__main__":
    main()
