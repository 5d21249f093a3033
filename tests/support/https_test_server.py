#!/usr/bin/python3
"""A local HTTPS server for tests, built on the standard library only.

Usage: https_test_server.py --record FILE [--cert PEM --key PEM] [--script FILE]
Without --cert it serves plain HTTP. Prints "READY port=<n>" once it listens on 127.0.0.1.

The script is a JSON object {"routes": {"/path": reply, ...}, "default": reply}; the reply
for a request is that of its path (query included), else the default. A reply holds:
  "status"    HTTP status (default 200)
  "body"      text of the body (default empty), or
  "body_size" a body of that many bytes ("0123456789" repeated)
  "headers"   [[name, value], ...] sent after the status line
  "chunked"   true: the body goes chunked, without Content-Length
  "delay_ms"  wait this long before answering
  "action"    "reply" (default), "close" (close the connection without a reply) or
              "silence" (keep the connection open and never answer)

Every event is appended to the record file as one JSON line, numbered by connection in
accept order:
  {"conn": n, "event": "accepted"}
  {"conn": n, "event": "handshake_failed", "reason": "..."}
  {"conn": n, "event": "request", "method": ..., "path": ..., "headers": [[name, value], ...],
   "body_hex": ...}      headers in the order and spelling received, body byte for byte
  {"conn": n, "event": "closed"}
"""
import argparse
import http.server
import json
import socket
import socketserver
import ssl
import sys
import threading
import time

PATTERN = b"0123456789"


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8")

    def write(self, entry):
        with self.lock:
            self.file.write(json.dumps(entry) + "\n")
            self.file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the record file is the log
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def serve(self):
        server = self.server
        body = self.read_body()
        server.recorder.write({
            "conn": self.conn, "event": "request", "method": self.command, "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()], "body_hex": body.hex()})
        reply = server.script.get("routes", {}).get(self.path, server.script.get("default", {}))
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000.0)
        action = reply.get("action", "reply")
        if action == "silence":
            server.stopping.wait()
            self.close_connection = True
            return
        if action == "close":
            self.close_connection = True
            return
        if "body_size" in reply:
            n = int(reply["body_size"])
            payload = (PATTERN * (n // len(PATTERN) + 1))[:n]
        else:
            payload = reply.get("body", "").encode("utf-8")
        self.send_response(int(reply.get("status", 200)))
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        if reply.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(payload), 65536):
                part = payload[i:i + 65536]
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)
        self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, recorder, script, tls_context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.recorder = recorder
        self.script = script
        self.tls_context = tls_context
        self.stopping = threading.Event()
        self.connections = 0

    def get_request(self):
        # Numbered and recorded here, on the accepting thread, so numbers follow accept order.
        sock, addr = self.socket.accept()
        self.connections += 1
        self.recorder.write({"conn": self.connections, "event": "accepted"})
        return (sock, self.connections), addr

    def finish_request(self, request, client_address):
        sock, conn = request
        try:
            if self.tls_context is not None:
                try:
                    sock.settimeout(10)
                    sock = self.tls_context.wrap_socket(sock, server_side=True)
                    sock.settimeout(None)
                except (ssl.SSLError, OSError) as e:
                    self.recorder.write({"conn": conn, "event": "handshake_failed", "reason": str(e)})
                    return
            handler_class = type("ConnHandler", (Handler,), {"conn": conn})
            handler_class(sock, client_address, self)
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass
            self.recorder.write({"conn": conn, "event": "closed"})

    def shutdown_request(self, request):
        sock, _ = request
        try:
            sock.close()
        except OSError:
            pass

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--script")
    args = ap.parse_args()
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = Server(Recorder(args.record), script, context)
    print("READY port=%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()


if __name__ == "__main__":
    sys.exit(main())
