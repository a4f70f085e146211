#!/usr/bin/python3
"""Holds connections to the agent's service open until killed, for bench/service_bench.sh.

  service_hold.py PORT ws N         N WebSockets (upgraded, answering pings), idle
  service_hold.py PORT keepalive N  N keep-alive connections that made one request, idle
  service_hold.py PORT silent N     N TCP peers that never say a word (reconnected when
                                    the service drops them, so N stay held)

Prints "ready N" once all are open, then keeps them until SIGTERM.
"""
import base64
import os
import selectors
import socket
import ssl
import struct
import sys
import time


CTX = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CTX.check_hostname = False
CTX.verify_mode = ssl.CERT_NONE


def tls(port):
    return CTX.wrap_socket(socket.create_connection(("127.0.0.1", port)),
                           server_hostname="orvadesk.localhost")


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def open_ws(port):
    s = tls(port)
    key = base64.b64encode(os.urandom(16))
    s.sendall(b"GET / HTTP/1.1\r\nHost: orvadesk.localhost\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
              b"\r\n\r\n")
    if b" 101 " not in read_head(s):
        raise OSError("no upgrade")
    return s


def open_keepalive(port):
    s = tls(port)
    body = b'{"msgType":"get_version"}'
    s.sendall(b"POST / HTTP/1.1\r\nHost: orvadesk.localhost\r\nContent-Length: %d\r\n\r\n" %
              len(body) + body)
    read_head(s)
    return s


def pong(s):
    """Answers the pings a WebSocket peer receives (frames of the server are unmasked)."""
    try:
        data = s.recv(65536)
    except ssl.SSLWantReadError:
        return True
    if not data:
        return False
    i = 0
    while i + 2 <= len(data):
        op, n = data[i] & 0x0F, data[i + 1] & 0x7F
        payload = data[i + 2:i + 2 + n]
        if op == 0x9:
            mask = os.urandom(4)
            masked = bytes(b ^ mask[k % 4] for k, b in enumerate(payload))
            s.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask + masked)
        i += 2 + n
    return True


def main():
    port, kind, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    conns = []
    if kind == "silent":
        for _ in range(n):
            conns.append(socket.create_connection(("127.0.0.1", port)))
    else:
        make = open_ws if kind == "ws" else open_keepalive
        for _ in range(n):
            conns.append(make(port))
    print("ready %d" % len(conns), flush=True)
    sel = selectors.DefaultSelector()
    for c in conns:
        if kind != "silent":
            c.setblocking(False)
        sel.register(c, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select(timeout=1.0):
            c = key.fileobj
            try:
                alive = pong(c) if kind == "ws" else bool(c.recv(65536))
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            except OSError:
                alive = False
            if not alive:
                sel.unregister(c)
                c.close()
                if kind == "silent":  # dropped by the time-out: another takes its place
                    fresh = socket.create_connection(("127.0.0.1", port))
                    sel.register(fresh, selectors.EVENT_READ)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
