#!/usr/bin/python3
"""A small threaded HTTP server on loopback for the list and report URL tests.

GET /<name>         the file <root>/<name> (200), or a 404 with an HTML error page
GET /status/<code>  that status with an HTML error page
GET /hang           reads the request and never answers (until --lifetime ends)

Files are served with an ETag (a digest of the content) and a Last-Modified (the file's time):
If-None-Match with the current ETag, or (without If-None-Match) If-Modified-Since not older than
the file, gets 304 and no body. A client that accepts gzip gets the body gzip-compressed.

Every request is appended to <root>/../requests.log as "<path>\t<user agent>\t<status>\t<content
encoding or ->\t<If-None-Match or ->\t<If-Modified-Since or ->". The chosen port is
written to --port-file once the socket listens. The server ends by itself after --lifetime seconds.
"""
import argparse
import email.utils
import gzip
import hashlib
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ERROR_PAGE = "<html><head><title>{0}</title></head><body><h1>{0} Error</h1></body></html>\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def record(self, status=0, encoding="-"):
        with self.server.log_lock:
            with open(self.server.request_log, "a") as f:
                f.write("%s\t%s\t%d\t%s\t%s\t%s\n" % (
                    self.path, self.headers.get("User-Agent", ""), status, encoding,
                    self.headers.get("If-None-Match", "-"), self.headers.get("If-Modified-Since", "-")))

    def send(self, code, body, ctype="text/plain", extra=None):
        data = body if isinstance(body, bytes) else body.encode()
        encoding = "-"
        if code == 200 and "gzip" in self.headers.get("Accept-Encoding", ""):
            data = gzip.compress(data)
            encoding = "gzip"
        self.record(code, encoding)
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        if encoding != "-":
            self.send_header("Content-Encoding", encoding)
        if code != 304:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if code != 304:
            self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/hang":
            self.record()
            time.sleep(self.server.lifetime)
            return
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.send(code, ERROR_PAGE.format(code), "text/html")
            return
        name = os.path.normpath(path.lstrip("/"))
        full = os.path.join(self.server.root, name)
        if name.startswith("..") or not os.path.isfile(full):
            self.send(404, ERROR_PAGE.format(404), "text/html")
            return
        with open(full, "rb") as f:
            data = f.read()
        mtime = int(os.path.getmtime(full))
        validators = {"ETag": '"%s"' % hashlib.sha256(data).hexdigest()[:16],
                      "Last-Modified": email.utils.formatdate(mtime, usegmt=True)}
        match = self.headers.get("If-None-Match")
        since = self.headers.get("If-Modified-Since")
        if match is not None:
            fresh = match == validators["ETag"]
        elif since is not None:
            try:
                fresh = email.utils.parsedate_to_datetime(since).timestamp() >= mtime
            except (TypeError, ValueError):
                fresh = False
        else:
            fresh = False
        if fresh:
            self.send(304, b"", extra=validators)
        else:
            self.send(200, data, extra=validators)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--lifetime", type=float, default=300)
    a = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = a.root
    server.lifetime = a.lifetime
    server.request_log = os.path.join(os.path.dirname(os.path.abspath(a.root)), "requests.log")
    server.log_lock = threading.Lock()
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, a.port_file)
    threading.Timer(a.lifetime, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
