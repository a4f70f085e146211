#!/usr/bin/env python3
"""Serves one folder over HTTPS on 127.0.0.1 for tests.

Usage: https_file_server.py PORT FOLDER CERT KEY

Every request is logged as one line on standard error ('"GET /path HTTP/1.1" 200 -').
A path under "/stall/" serves the file named by the rest of the path with its full headers
but only the first half of its bytes, then holds the connection for a minute without sending
more: a server that stops in the middle of a body.
"""
import functools
import http.server
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        sys.stderr.write(fmt % args + "\n")
        sys.stderr.flush()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if not url.path.startswith("/stall/"):
            return super().do_GET()
        path = self.translate_path(url.path[len("/stall"):])
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        time.sleep(60)


def main():
    port, folder, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", port), functools.partial(Handler, directory=folder))
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
