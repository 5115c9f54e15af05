#!/usr/bin/env python3
"""A TCP relay that breaks downloads: it listens on one address, passes each connection on to a
server, and cuts the answer of the first connections after a given number of bytes (the network
dropping the line). It logs one line per connection to the log file: the connection's number,
the bytes of the answer it passed, and the answer's first line.

usage: cut_relay.py LISTEN_ADDRESS:PORT SERVER_ADDRESS:PORT CUT_BYTES CUT_COUNT LOG
  CUT_BYTES  bytes of each cut answer passed before the cut
  CUT_COUNT  how many connections, from the first, are cut (the rest pass whole)
A file LOG.cut-next, when present, cuts the next connection too (and is removed)."""
import os
import socket
import struct
import sys
import threading


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def main():
    listen, server = address(sys.argv[1]), address(sys.argv[2])
    cut_bytes, cut_count, log = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    lock = threading.Lock()
    counter = [0]

    def relay(client, number, cut):
        upstream = socket.create_connection(server)
        passed = 0
        first = b""

        def forward_request():
            try:
                while True:
                    data = client.recv(65536)
                    if not data:
                        break
                    upstream.sendall(data)
            except OSError:
                pass
            try:
                upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        reader = threading.Thread(target=forward_request, daemon=True)
        reader.start()
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                if len(first) < 200:
                    first += data[: 200 - len(first)]
                if cut and passed + len(data) >= cut_bytes:
                    client.sendall(data[: cut_bytes - passed])
                    passed = cut_bytes
                    break
                client.sendall(data)
                passed += len(data)
        except OSError:
            pass
        # One log line per connection, whatever the answer holds (TLS records are not text).
        line = "".join(
            chr(c) if 0x20 <= c < 0x7F else "?" for c in first.split(b"\r\n", 1)[0][:120])
        with lock, open(log, "a") as out:
            out.write("%d %d %s %s\n" % (number, passed, "cut" if cut else "whole", line))
        # A cut drops the line at once (a reset), as a failing network does. The reader is woken
        # first: a socket another thread still waits on is not really closed.
        if cut:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            client.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        reader.join(5)
        client.close()
        upstream.close()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(listen)
    listener.listen(16)
    while True:
        client, _ = listener.accept()
        with lock:
            counter[0] += 1
            number = counter[0]
        cut = number <= cut_count
        if os.path.exists(log + ".cut-next"):
            os.remove(log + ".cut-next")
            cut = True
        threading.Thread(target=relay, args=(client, number, cut), daemon=True).start()


if __name__ == "__main__":
    main()
