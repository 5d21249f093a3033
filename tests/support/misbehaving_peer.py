#!/usr/bin/python3
"""A raw-socket dialog service that misbehaves on purpose, for the robustness tests.

It speaks just enough of the task protocol (flavour 3) over ws or wss to start a dialog:
the upgrade with the right Sec-WebSocket-Accept, "task-started" for run-task, a
DialogStateChanged "Listening", and for finish-task "task-finished" followed by Close 1000.
Then, depending on --mode, it misbehaves once the dialog has started:

  stall-upgrade  never answers the upgrade request (TLS, with --cert, is completed first)
  stall-tls      accepts TCP and never speaks: with --cert the TLS handshake never ends
  masked         a masked text frame (a valid DialogStateChanged), which a server must never send
  close-1011     Close 1011 "internal error"
  close-1001     Close 1001 "going away"
  non-json       one text frame that is not JSON
  flood          --count RespondingContent events as fast as the socket takes them, then a
                 DialogStateChanged "Thinking"
  reset          the TCP connection is reset (RST)
  silent         nothing more at all: no data, no pong, no answer to a Close (a half-open peer)
  ping-in-fragment
                 the first fragment of a text message, a ping, and never the rest
  huge-frame     one binary frame of --count bytes (60 MB when not given)
  bad-utf8       a RespondingContent text frame whose text is not UTF-8
  many-members   one RespondingContent whose output holds an object of --count members
                 (10^6 when not given: about 17 MB of JSON)
  many-values    one RespondingContent whose output holds an array of --count zeros (10^6
                 when not given: about 2 MB)
  normal         nothing: an ordinary dialog
and these right after the upgrade, before any command:
  close-after-upgrade      Close 1000
  bad-close-after-upgrade  a Close with a 1-byte payload (a protocol error)
  reset-after-upgrade      the TCP connection is reset (RST)

Standard output carries, flushed, one line per fact, for the test to wait on:
  READY port=<n>
  EVENT accept conn=<n>        a TCP connection was accepted
  EVENT data conn=<n>          the first bytes of a connection held unanswered (stall modes)
  EVENT upgrade conn=<n>
  EVENT command conn=<n> name=<run-task|finish-task|...>
  EVENT misbehaved conn=<n> mode=<mode>
  EVENT client_close conn=<n> code=<code or none> reason=<text>
  EVENT eof conn=<n>           the client ended the TCP connection (or it broke)
Log lines go to standard error. SIGTERM ends it at once.
"""
import argparse
import base64
import hashlib
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import uuid

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OUT = threading.Lock()


def report(text):
    with OUT:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def log(text):
    sys.stderr.write("[misbehaving_peer] " + text + "\n")
    sys.stderr.flush()


def frame(opcode, payload, mask=False, fin=True):
    head = bytearray([(0x80 if fin else 0) | opcode])
    n = len(payload)
    mask_bit = 0x80 if mask else 0
    if n <= 125:
        head.append(mask_bit | n)
    elif n <= 0xFFFF:
        head.append(mask_bit | 126)
        head += struct.pack("!H", n)
    else:
        head.append(mask_bit | 127)
        head += struct.pack("!Q", n)
    if mask:
        key = os.urandom(4)
        head += key
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes(head) + payload


def event(name, task_id, dialog_id, extra=None, task_event="result-generated"):
    output = {"event": name, "dialog_id": dialog_id}
    if extra:
        output.update(extra)
    msg = {"header": {"event": task_event, "task_id": task_id, "request_id": uuid.uuid4().hex,
                      "status_code": 200, "status_name": "Success",
                      "status_message": "Success"},
           "payload": {"output": output}}
    return json.dumps(msg).encode()


class Connection:
    def __init__(self, sock, number, args):
        self.sock = sock
        self.number = number
        self.args = args
        self.buf = b""
        self.sent_close = False
        self.task_id = ""
        self.dialog_id = "dialog-" + uuid.uuid4().hex[:8]

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError()
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        b0, b1 = self.recv_exact(2)
        opcode = b0 & 0x0F
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.recv_exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.recv_exact(8))[0]
        key = self.recv_exact(4) if b1 & 0x80 else None
        payload = self.recv_exact(n)
        if key:
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        return opcode, payload

    def send(self, data):
        self.sock.sendall(data)

    def send_text(self, payload, mask=False):
        self.send(frame(0x1, payload, mask=mask))

    def send_close(self, code, reason=b""):
        self.sent_close = True
        self.send(frame(0x8, struct.pack("!H", code) + reason))

    def upgrade(self):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError()
            request += chunk
            if len(request) > 65536:
                raise EOFError()
        report("EVENT upgrade conn=%d" % self.number)
        head, self.buf = request.split(b"\r\n\r\n", 1)
        key = ""
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"sec-websocket-key:"):
                key = line.split(b":", 1)[1].strip().decode()
        if self.args.mode == "stall-upgrade":
            self.wait_for_end()
            return False
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        self.send(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
        return True

    def wait_for_end(self):
        """Holds the connection until the client ends it; says when its first bytes came."""
        first = True
        try:
            while self.sock.recv(4096):
                if first:
                    report("EVENT data conn=%d" % self.number)
                    first = False
        except OSError:
            pass
        report("EVENT eof conn=%d" % self.number)

    def misbehave(self):
        mode = self.args.mode
        if mode == "masked":
            self.send_text(event("DialogStateChanged", self.task_id, self.dialog_id,
                                 {"state": "Thinking"}), mask=True)
        elif mode == "close-1011":
            self.send_close(1011, self.args.reason.encode() or b"internal error")
        elif mode == "close-1001":
            self.send_close(1001, b"going away")
        elif mode == "non-json":
            self.send_text(b"this is not json {")
        elif mode == "flood":
            one = frame(0x1, event("RespondingContent", self.task_id, self.dialog_id,
                                   {"text": "x", "finished": False}))
            batch = one * 100
            sent = 0
            count = self.args.count or 1000
            while sent < count:
                n = min(100, count - sent)
                self.send(batch if n == 100 else one * n)
                sent += n
            # The end of the flood, visible in the client's dialog state.
            self.send_text(event("DialogStateChanged", self.task_id, self.dialog_id,
                                 {"state": "Thinking"}))
        elif mode == "bad-utf8":
            text = event("RespondingContent", self.task_id, self.dialog_id,
                         {"text": "@@", "finished": False})
            self.send_text(text.replace(b"@@", b"ok \xc3\x28 \xff"))
        elif mode in ("many-members", "many-values"):
            text = event("RespondingContent", self.task_id, self.dialog_id,
                         {"text": "x", "finished": False, "bulk": "@@"})
            self.send_text(text.replace(b'"@@"', self.args.bulk))
        elif mode == "reset":
            self.reset()
        elif mode == "silent":
            report("EVENT misbehaved conn=%d mode=%s" % (self.number, mode))
            self.wait_for_end()
            raise EOFError()
        elif mode == "ping-in-fragment":
            text = event("DialogStateChanged", self.task_id, self.dialog_id,
                         {"state": "Thinking"})
            self.send(frame(0x1, text[:10], fin=False))
            self.send(frame(0x9, b"mid"))
        elif mode == "huge-frame":
            size = self.args.count or 60 * 1024 * 1024
            report("EVENT misbehaved conn=%d mode=%s" % (self.number, mode))
            self.send(frame(0x2, bytes(size)))
            report("EVENT huge_sent conn=%d" % self.number)
            return
        else:
            return
        report("EVENT misbehaved conn=%d mode=%s" % (self.number, mode))

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        report("EVENT misbehaved conn=%d mode=%s" % (self.number, self.args.mode))
        self.sock.close()
        raise EOFError()

    def after_upgrade(self):
        """The modes that misbehave before the first command."""
        mode = self.args.mode
        if mode == "close-after-upgrade":
            self.send_close(1000)
        elif mode == "bad-close-after-upgrade":
            self.sent_close = True
            self.send(frame(0x8, b"\x03"))
        elif mode == "reset-after-upgrade":
            self.reset()
        else:
            return
        report("EVENT misbehaved conn=%d mode=%s" % (self.number, mode))

    def on_text(self, payload):
        try:
            msg = json.loads(payload.decode())
            header = msg.get("header", {})
        except (ValueError, AttributeError, UnicodeDecodeError):
            report("EVENT command conn=%d name=" % self.number)
            return
        action = header.get("action", "")
        report("EVENT command conn=%d name=%s" % (self.number, action))
        if action == "run-task":
            self.task_id = header.get("task_id", "")
            self.send_text(event("Started", self.task_id, self.dialog_id,
                                 task_event="task-started"))
            self.send_text(event("DialogStateChanged", self.task_id, self.dialog_id,
                                 {"state": "Listening"}))
            self.misbehave()
        elif action == "finish-task" and not self.sent_close:
            self.send_text(event("Stopped", self.task_id, self.dialog_id,
                                 task_event="task-finished"))
            self.send_close(1000)

    def run(self):
        report("EVENT accept conn=%d" % self.number)
        try:
            if self.args.cert:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(self.args.cert, self.args.key)
                if self.args.mode == "stall-tls":
                    self.wait_for_end()
                    return
                self.sock = ctx.wrap_socket(self.sock, server_side=True)
            elif self.args.mode == "stall-tls":
                self.wait_for_end()
                return
            if not self.upgrade():
                return
            self.after_upgrade()
            while True:
                opcode, payload = self.read_frame()
                if opcode == 0x1:
                    self.on_text(payload)
                elif opcode == 0x8:
                    code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else "none"
                    reason = payload[2:].decode(errors="replace")
                    report("EVENT client_close conn=%d code=%s reason=%s" %
                           (self.number, code, reason))
                    if not self.sent_close:
                        self.send_close(code if isinstance(code, int) else 1000)
                    # RFC 6455 7.1.1: the server ends the TCP connection first.
                    self.sock.close()
                    report("EVENT eof conn=%d" % self.number)
                    return
                elif opcode == 0x9:
                    self.send(frame(0xA, payload))
        except (EOFError, OSError, ssl.SSLError) as e:
            log("conn %d ended: %r" % (self.number, e))
            report("EVENT eof conn=%d" % self.number)
        finally:
            try:
                self.sock.close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--count", type=int, default=0)
    parser.add_argument("--reason", default="", help="reason of the close-1011 Close")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    # Made before READY: on a loaded machine the 17 MB took the connection's thread longer than
    # the client's keep-alive waits for a pong, so the client gave up before the misbehaviour.
    args.bulk = b""
    if args.mode in ("many-members", "many-values"):
        count = args.count or 1000000
        if args.mode == "many-members":
            args.bulk = ("{" + ",".join('"member%07d":0' % i for i in range(count)) + "}").encode()
        else:
            args.bulk = ("[" + ",".join("0" for _ in range(count)) + "]").encode()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    report("READY port=%d mode=%s" % (srv.getsockname()[1], args.mode))
    number = 0
    while True:
        conn, _ = srv.accept()
        number += 1
        threading.Thread(target=Connection(conn, number, args).run, daemon=True).start()


if __name__ == "__main__":
    main()
