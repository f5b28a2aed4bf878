#!/usr/bin/env python3
"""A small HTTP/1.1 file server for transfer tests, on 127.0.0.1 only.

Serves the files of a directory with strong ETags (from the content),
Last-Modified, single byte ranges and If-Range, and injects faults per path.
It writes its port to the file given as its second argument and then serves
until it is killed. A third argument names a PEM file with a certificate and
its key: the server then speaks TLS.

Control requests (JSON bodies):
  POST /_fault   {"path": "/f", ...}: faults for one path, replacing earlier ones:
       "status": [500, 500]   answer the next requests with these statuses
       "drop_at": n, "drops": k   the next k bodies end (connection closed) after n bytes
       "reset": true          a drop closes with a reset instead of a clean close
       "stall_at": n          bodies pause after n bytes until the fault is cleared
       "chunk_delay": s       sleep s seconds between 64 KiB chunks
       "ignore_ranges": true  always answer 200 with the whole file
       "no_etag": true        send no ETag (Last-Modified only)
       "redirect": "/g"       answer 302 to that path (or address)
       "endless": true        answer 200 with a body without a length that never ends
       "bad_range": true      answer ranges from byte 0 with 206
  POST /_clear  {"path": "/f"} or {} for all
  GET  /_log    the requests seen so far, one JSON object a line
  Any request whose request line carries an absolute URL (a proxy request) is
  logged with "proxy": true and served like the path it names.
"""
import email.utils
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
PORT_FILE = sys.argv[2]
LOCK = threading.Lock()
FAULTS = {}
LOG = []
CHANGED = threading.Condition(LOCK)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _json_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"{}")

    def _reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_POST(self):
        body = self._json_body()
        with LOCK:
            if self.path == "/_fault":
                FAULTS[body["path"]] = dict(body)
            elif self.path == "/_clear":
                if "path" in body:
                    FAULTS.pop(body["path"], None)
                else:
                    FAULTS.clear()
            CHANGED.notify_all()
        self._reply(200, b"ok")

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        proxied = False
        path = self.path
        if path.startswith("http://") or path.startswith("https://"):
            proxied = True
            path = urllib.parse.urlsplit(path).path
        if path == "/_log":
            with LOCK:
                text = "".join(json.dumps(e) + "\n" for e in LOG)
            self._reply(200, text.encode())
            return
        entry = {
            "path": path,
            "range": self.headers.get("Range"),
            "if_range": self.headers.get("If-Range"),
            "proxy": proxied,
            "host": self.headers.get("Host"),
        }
        with LOCK:
            LOG.append(entry)
            fault = FAULTS.get(path, {})
            status = None
            if fault.get("status"):
                status = fault["status"].pop(0)
        if status is not None:
            entry["status"] = status
            self.close_connection = True
            self._reply(status, b"injected\n", [("Connection", "close")])
            return
        if fault.get("redirect"):
            entry["status"] = 302
            self._reply(302, b"", [("Location", fault["redirect"])])
            return
        if fault.get("endless"):
            entry["status"] = 200
            self.close_connection = True
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"x" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
                    self.wfile.flush()
            except OSError:
                return
        file = os.path.join(ROOT, path.lstrip("/"))
        try:
            with open(file, "rb") as f:
                data = f.read()
            mtime = os.stat(file).st_mtime
        except OSError:
            entry["status"] = 404
            self._reply(404, b"not found\n")
            return
        etag = '"' + hashlib.md5(data).hexdigest() + '"'
        modified = email.utils.formatdate(mtime, usegmt=True)
        headers = [("Last-Modified", modified), ("Accept-Ranges", "bytes")]
        if not fault.get("no_etag"):
            headers.append(("ETag", etag))
        start, end, status = 0, len(data), 200
        wanted = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if wanted and not fault.get("ignore_ranges"):
            valid = if_range is None or if_range in (etag, modified)
            if valid and wanted.startswith("bytes=") and wanted.endswith("-"):
                first = int(wanted[6:-1])
                if first >= len(data):
                    entry["status"] = 416
                    self._reply(416, b"", [("Content-Range", "bytes */%d" % len(data))])
                    return
                start, status = first, 206
                if fault.get("bad_range"):
                    start = 0
                headers.append(("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data))))
        entry["status"] = status
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        if self.command == "HEAD":
            return
        self._send_body(path, data[start:end], fault)

    def _send_body(self, path, body, fault):
        sent = 0
        drop_at = None
        with LOCK:
            if fault.get("drops", 0) > 0:
                fault["drops"] -= 1
                drop_at = fault.get("drop_at", 0)
        stall = fault.get("stall_at")
        while sent < len(body):
            chunk = 65536
            limit = len(body)
            if drop_at is not None:
                limit = min(limit, drop_at)
            if stall is not None and sent >= stall:
                with LOCK:
                    while FAULTS.get(path) is fault:
                        if not CHANGED.wait(30):
                            break
                stall = None
            if stall is not None:
                limit = min(limit, max(stall, sent))
            if sent >= limit:
                if drop_at is not None and sent >= drop_at:
                    if fault.get("reset"):
                        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                   struct.pack("ii", 1, 0))
                    self.close_connection = True
                    self.connection.close()
                    return
                continue
            n = min(chunk, limit - sent)
            try:
                self.wfile.write(body[sent:sent + n])
                self.wfile.flush()
            except OSError:
                return
            sent += n
            if fault.get("chunk_delay"):
                time.sleep(fault["chunk_delay"])


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = PORT_FILE + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, PORT_FILE)
    server.serve_forever()


if __name__ == "__main__":
    main()
