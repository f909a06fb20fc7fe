#!/usr/bin/python3
"""A local HTTPS server for the model download tests.

    https_server.py CERT KEY BLOB LOG LIFETIME_S [NAME=PATH ...]

Listens on 127.0.0.1, on a port the system picks, and prints that port on
the first line of standard output. Every request's path is appended to LOG,
one line each, before it is answered, so that a test can count the requests
per route. Exits by itself after LIFETIME_S seconds.

Routes over the bytes of BLOB: /ok (whole, with a length), /chunked (whole,
chunked), /long (one byte more), /short (one byte less), /wrong (as many
bytes, each inverted), /stall (the length, half the bytes, then silence),
/late (the headers, then silence until the end of its lifetime, then the bytes);
/404; redirects /rok (to /ok), /r404 (to /404), /rhttp (to plain HTTP),
/loop (to itself); /files/NAME serves the file given as NAME=PATH.
"""

import http.server
import os
import ssl
import sys
import threading
import time

cert, key, blob_path, log_path, lifetime = sys.argv[1:6]
files = dict(arg.split("=", 1) for arg in sys.argv[6:])
with open(blob_path, "rb") as f:
    blob = f.read()
log = open(log_path, "a", buffering=1)
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, headers, body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def whole(self, body):
        self.send(200, [("Content-Length", str(len(body)))], body)

    def redirect(self, location):
        self.send(302, [("Location", location), ("Content-Length", "0")])

    def chunked(self, body):
        self.send(200, [("Transfer-Encoding", "chunked")])
        for at in range(0, len(body), 10000):
            piece = body[at : at + 10000]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def file(self, path):
        size = os.path.getsize(path)
        self.send(200, [("Content-Length", str(size))])
        with open(path, "rb") as f:
            while piece := f.read(1 << 20):
                self.wfile.write(piece)
        self.wfile.flush()

    def do_GET(self):
        with log_lock:
            log.write(self.path + "\n")
        port = self.server.server_address[1]
        route = self.path
        if route == "/ok":
            self.whole(blob)
        elif route == "/chunked":
            self.chunked(blob)
        elif route == "/long":
            self.whole(blob + b"x")
        elif route == "/short":
            self.whole(blob[:-1])
        elif route == "/wrong":
            self.whole(bytes(b ^ 0xFF for b in blob))
        elif route == "/stall":
            self.send(200, [("Content-Length", str(len(blob)))], blob[: len(blob) // 2])
            time.sleep(float(lifetime))
        elif route == "/late":
            self.send(200, [("Content-Length", str(len(blob)))])
            time.sleep(float(lifetime))
            self.wfile.write(blob)
        elif route == "/rok":
            self.redirect("/ok")
        elif route == "/r404":
            self.redirect("/404")
        elif route == "/rhttp":
            self.redirect(f"http://127.0.0.1:{port}/ok")
        elif route == "/loop":
            self.redirect("/loop")
        elif route.startswith("/files/") and route[len("/files/") :] in files:
            self.file(files[route[len("/files/") :]])
        else:
            self.send(404, [("Content-Length", "0")])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up or refuse the certificate


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = Server(("127.0.0.1", 0), Handler)
# The handshake runs in the request's own thread, so that a client that
# refuses the certificate holds up no one else.
server.socket = context.wrap_socket(
    server.socket, server_side=True, do_handshake_on_connect=False
)
print(server.server_address[1], flush=True)
threading.Timer(float(lifetime), lambda: os._exit(0)).start()
server.serve_forever()
