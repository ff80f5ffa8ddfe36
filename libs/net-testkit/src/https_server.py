"""An HTTPS server for tests: python's http.server wrapped in TLS, listening on a free loopback
port that it writes to a file. The first path segment picks how it answers:

  /files/P          the file ROOT/P with its Content-Length
  /nolen/P          the file without a Content-Length (the connection closes after it)
  /stall/P          the length and the first half of the file, then nothing for a minute
  /biglen/P         a Content-Length of 1 TiB, then the file, then the connection closes
  /endless          a body without a length that never ends (until the client goes away)
  /hang             no answer at all for a minute
  /status/N/...     status N with a short body
  /redirect/P       302 to /P
  /redirect-http/P  302 to http://127.0.0.1:PORT/P
  /loop             302 to /loop, for ever
"""

import http.server
import os
import ssl
import sys
import time

cert, key, root, port_file = sys.argv[1:5]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
CHUNK = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def plain(self, code, body=b"", headers=()):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def file_path(self, rest):
        path = os.path.normpath(os.path.join(root, rest))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            return None
        return path

    def send_file(self, path, length_header, limit=None):
        sent = 0
        with open(path, "rb") as f:
            while limit is None or sent < limit:
                want = CHUNK if limit is None else min(CHUNK, limit - sent)
                data = f.read(want)
                if not data:
                    break
                self.wfile.write(data)
                sent += len(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0].lstrip("/")
        mode, _, rest = path.partition("/")
        port = self.server.server_address[1]
        if mode == "status":
            self.plain(int(rest.partition("/")[0]), b"status page\n")
        elif mode == "redirect":
            self.plain(302, headers=[("Location", "/" + rest)])
        elif mode == "redirect-http":
            self.plain(302, headers=[("Location", "http://127.0.0.1:%d/%s" % (port, rest))])
        elif mode == "loop":
            self.plain(302, headers=[("Location", "/loop")])
        elif mode == "hang":
            time.sleep(60)
            self.close_connection = True
        elif mode == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            block = b"\0" * 65536
            try:
                for _ in range(1 << 18):  # 16 GiB at most
                    self.wfile.write(block)
            except (OSError, ssl.SSLError):
                pass
        elif mode in ("files", "nolen", "stall", "biglen"):
            file = self.file_path(rest)
            if file is None:
                self.plain(404, b"no such file\n")
                return
            size = os.path.getsize(file)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if mode in ("files", "stall"):
                self.send_header("Content-Length", str(size))
            elif mode == "biglen":
                self.send_header("Content-Length", str(1 << 40))
            if mode in ("nolen", "biglen"):
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if mode == "stall":
                self.send_file(file, True, size // 2)
                self.wfile.flush()
                time.sleep(60)
                self.close_connection = True
            else:
                self.send_file(file, True)
        else:
            self.plain(404, b"unknown mode\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake happens in the request's own thread, on its first read.
        return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


server = Server(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
