"""The WebSocket server: upgrade check, frame recording, one DialogConnection per client."""

import argparse
import asyncio
import ctypes
import hmac
import http
import json
import logging
import os
import re
import shutil
import signal
import ssl
import struct
import sys
import tempfile

import websockets
from websockets.exceptions import ConnectionClosed
from websockets.frames import OP_CLOSE, OP_PING, OP_PONG
from websockets.legacy.server import WebSocketServerProtocol

from .audio import AudioMaker
from .connection import DialogConnection, Event
from .record import Recorder, log, mask_header
from .script import DEFAULT_SETTINGS, Script, ScriptError, default_rules

DEFAULT_API_KEY = "sk-veritalk-local-test-key"
_PATH_FLAVOUR = re.compile(r"(?:^|/)(?:f|flavour|flavor)([123])(?=/|$|\?)")


class DialogService:
    def __init__(self, args, script, recorder, audio):
        self.fixed_flavour = None if args.flavour == "auto" else int(args.flavour)
        self.api_key = args.api_key
        self.check_auth = not args.no_auth
        self.script = script
        self.settings = script.settings
        self.recorder = recorder
        self.audio = audio
        self.verbose = args.verbose
        self.close_timeout = args.close_timeout
        self.connections = 0
        self.upstream_dir = args.upstream_dir

    def save_upstream(self, conn, data):
        """Appends a connection's upstream audio to upstream_<conn>.bin when asked to."""
        if self.upstream_dir:
            with open(os.path.join(self.upstream_dir, "upstream_%d.bin" % conn), "ab") as f:
                f.write(data)

    def flavour_for(self, path):
        """The fixed flavour, else the path's /f1, /f2 or /f3 segment; flavour 3 otherwise."""
        if self.fixed_flavour is not None:
            return self.fixed_flavour
        match = _PATH_FLAVOUR.search(path)
        return int(match.group(1)) if match else 3

    def check_credential(self, flavour, headers):
        """(header name, whether it carries the expected credential).

        Flavour 3 authorises with "Authorization: bearer <API key>" (the scheme word in any
        case), flavours 1 and 2 with "X-QSP-Token: <token>".
        """
        name = "Authorization" if flavour == 3 else "X-QSP-Token"
        values = headers.get_all(name)
        if len(values) != 1:
            return name, False
        value = values[0].strip()
        if flavour == 3:
            scheme, _, value = value.partition(" ")
            if scheme.lower() != "bearer":
                return name, False
            value = value.strip()
        if not self.check_auth:
            return name, True
        return name, hmac.compare_digest(value.encode(), self.api_key.encode())


class DialogProtocol(WebSocketServerProtocol):
    """The library's server protocol, plus our upgrade check and control-frame recording."""

    service = None  # set on the per-run subclass
    dialog = None

    async def process_request(self, path, request_headers):
        svc = self.service
        svc.connections += 1
        number = svc.connections
        flavour = svc.flavour_for(path)
        auth_header, auth_ok = svc.check_credential(flavour, request_headers)
        rule = svc.script.upgrade_rule(number) or {}
        status = 101 if auth_ok else 401
        if rule.get("status") not in (None, 101):
            status = int(rule["status"])
        headers = [[k, mask_header(k, v)] for k, v in request_headers.raw_items()]
        svc.recorder.write("upgrade", number, path=path, flavour=flavour, headers=headers,
                           auth_header=auth_header, auth_ok=auth_ok,
                           status=None if rule.get("drop") else status)
        log("conn %d: upgrade %s flavour %d auth %s -> %s" % (
            number, path, flavour, "ok" if auth_ok else "refused",
            "drop" if rule.get("drop") else status))
        if rule.get("delay_ms"):
            await asyncio.sleep(float(rule["delay_ms"]) / 1000.0)
        if rule.get("drop"):
            self.transport.abort()
            raise ConnectionAbortedError("upgrade dropped by script")
        if status != 101:
            body = str(rule.get("body", "%d refused\n" % status)).encode()
            extra = [("WWW-Authenticate", "Bearer")] if status == 401 else []
            return http.HTTPStatus(status), [("Content-Type", "text/plain")] + extra, body
        self.dialog = DialogConnection(svc, number, flavour, path)
        return None

    async def pong(self, data=b""):
        conn = self.dialog
        if conn is None:
            return await super().pong(data)
        if not conn.answer_pings:
            return
        if conn.pong_delay_ms <= 0:
            await super().pong(data)
            conn.service.recorder.write("send_pong", conn.number, size=len(data))
            return

        async def later():
            # Delayed without holding up the reading of later frames: a round trip the
            # client can measure on loopback.
            await asyncio.sleep(conn.pong_delay_ms / 1000.0)
            try:
                await WebSocketServerProtocol.pong(self, data)
                conn.service.recorder.write("send_pong", conn.number, size=len(data))
            except Exception:  # the connection went away meanwhile
                pass
        conn.spawn(later())

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        conn = self.dialog
        if conn is not None:
            if frame.opcode == OP_PING:
                conn.on_ping(frame.data)
            elif frame.opcode == OP_PONG:
                self.service.recorder.write("pong", conn.number, size=len(frame.data))
            elif frame.opcode == OP_CLOSE:
                code = struct.unpack("!H", frame.data[:2])[0] if len(frame.data) >= 2 else None
                reason = frame.data[2:].decode("utf-8", errors="replace")
                self.service.recorder.write("close", conn.number, code=code, reason=reason)
        return frame


async def _handle(ws):
    conn = ws.dialog
    if conn is None:
        return
    conn.attach(ws)
    conn.dispatch(Event("connect"))
    try:
        async for message in ws:
            if isinstance(message, str):
                conn.on_text(message)
            else:
                conn.on_binary(message)
    except ConnectionClosed:
        pass
    finally:
        await conn.detach()
        conn.service.recorder.write("disconnect", conn.number, code=ws.close_code,
                                    reason=ws.close_reason or "")
        log("conn %d: closed (%s)" % (conn.number, ws.close_code))


def _parent_pid():
    """The process that started the service (as the entry point saw it first)."""
    try:
        return int(os.environ.get("DIALOG_SERVICE_PARENT", ""))
    except ValueError:
        return os.getppid()


def _die_with_parent():
    """Ends the service with the test that started it, even when the test is killed."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    # A parent that ended before the signal was armed (a subshell that started the service in
    # the background, say) has handed the service to another process already.
    if os.getppid() != _parent_pid() or _parent_pid() == 1:
        log("the parent process has ended; stopping")
        sys.exit(0)


async def _watch_parent(stop):
    """The death signal follows the parent thread; the parent process is checked too."""
    parent = _parent_pid()
    while not stop.is_set():
        if os.getppid() != parent:
            log("the parent process has ended; stopping")
            stop.set()
            return
        await asyncio.sleep(0.5)


async def _serve(svc, args, ssl_ctx):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    protocol = type("BoundDialogProtocol", (DialogProtocol,), {"service": svc})
    server = await websockets.serve(
        _handle, args.host, args.port, create_protocol=protocol, ssl=ssl_ctx,
        ping_interval=None, max_size=None, compression=None, close_timeout=args.close_timeout)
    port = list(server.sockets)[0].getsockname()[1]
    scheme = "wss" if ssl_ctx else "ws"
    print("READY port=%d scheme=%s flavour=%s record=%s pid=%d" % (
        port, scheme, args.flavour, args.record or "-", os.getpid()), flush=True)
    watcher = asyncio.ensure_future(_watch_parent(stop))
    try:
        await asyncio.wait_for(stop.wait(), args.max_lifetime if args.max_lifetime > 0 else None)
    except asyncio.TimeoutError:
        log("maximum lifetime of %ss reached, stopping" % args.max_lifetime)
    watcher.cancel()
    # Connections get a close frame (1001) and a second to go; whatever is left is cut, so
    # a test's teardown never waits on a client that ignores the close.
    server.close()
    try:
        await asyncio.wait_for(asyncio.shield(server.wait_closed()), 1.0)
    except asyncio.TimeoutError:
        for ws in list(getattr(server, "websockets", ())):
            if ws.transport is not None:
                ws.transport.abort()
        try:
            await asyncio.wait_for(server.wait_closed(), 2.0)
        except asyncio.TimeoutError:
            log("connections still open at exit")
    return 0


def parse_args(argv):
    p = argparse.ArgumentParser(description="Local dialog service for the SDK's tests.")
    p.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port to bind (default 0: any free one)")
    p.add_argument("--flavour", choices=["1", "2", "3", "auto"], default="auto",
                   help="protocol flavour; auto: from the path (/f1, /f2, /f3), else 3")
    p.add_argument("--api-key", default=DEFAULT_API_KEY,
                   help="credential the upgrade must carry (bearer key or X-QSP-Token)")
    p.add_argument("--no-auth", action="store_true", help="accept any credential")
    p.add_argument("--cert", help="server certificate (PEM): serve wss")
    p.add_argument("--key", help="private key of --cert (PEM)")
    p.add_argument("--script", help="JSON script file (default: the normal dialog)")
    p.add_argument("--record", help="JSON-lines file for everything received and sent")
    p.add_argument("--record-bytes", type=int, default=64,
                   help="binary frames up to this size are recorded as hex (-1: all)")
    p.add_argument("--work-dir", help="directory for generated audio (default: a new temp dir)")
    p.add_argument("--answer", help="answer text of a turn")
    p.add_argument("--recognised", help="recognised text of a turn")
    p.add_argument("--turn-bytes", type=int, help="audio bytes that end the user's speech")
    p.add_argument("--turn-frames", type=int, help="audio frames that end the user's speech")
    p.add_argument("--vad-threshold-db", type=float,
                   help="level (dBFS, 20 ms frames) at which the service's speech detection "
                        "hears speech (default -40)")
    p.add_argument("--vad-silence-ms", type=float,
                   help="silence after speech that ends it in the service's speech detection "
                        "(default 600)")
    p.add_argument("--speech-detection", choices=["modes", "asked"],
                   help="when the service detects the user's speech: in duplex and tap-to-talk "
                        "(modes, the default) or, as a test option, only when the run-task "
                        "asks for it (asked)")
    p.add_argument("--downstream-format", help="force the downstream audio format")
    p.add_argument("--downstream-rate", type=int,
                   help="downstream sample rate when the client names none (default 16000)")
    p.add_argument("--close-timeout", type=float, default=2.0,
                   help="seconds a close waits for the client (default 2)")
    p.add_argument("--max-lifetime", type=float, default=900.0,
                   help="seconds after which the service stops by itself (default 900; 0: never)")
    p.add_argument("--upstream-dir",
                   help="directory where each connection's upstream audio is saved as "
                        "upstream_<conn>.bin")
    p.add_argument("--pong-delay-ms", type=float,
                   help="answer client pings this much later (default 0)")
    p.add_argument("--verbose", action="store_true", help="log every frame on stderr")
    p.add_argument("--dump-default-script", action="store_true",
                   help="print the default script and exit")
    args = p.parse_args(argv)
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    # Refused at start: a folder that is not there would otherwise end every dialog later.
    if args.upstream_dir is not None:
        if not os.path.isdir(args.upstream_dir):
            p.error("--upstream-dir %s: no such folder" % args.upstream_dir)
        if not os.access(args.upstream_dir, os.W_OK | os.X_OK):
            p.error("--upstream-dir %s: the folder is not writable" % args.upstream_dir)
    return args


def _settings(args):
    settings = {}
    for key in DEFAULT_SETTINGS:
        value = getattr(args, key, None)
        if value is not None:
            settings[key] = value
    return settings


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO if args.verbose else logging.ERROR)
    if not args.verbose:
        # A client that drops a TLS connection is part of the tests, not an error here.
        logging.getLogger("asyncio").setLevel(logging.CRITICAL)
        logging.getLogger("websockets").setLevel(logging.CRITICAL)
    settings = _settings(args)
    if args.dump_default_script:
        merged = dict(DEFAULT_SETTINGS, **settings)
        print(json.dumps({"base": "none", "rules": default_rules(merged)}, indent=2))
        return 0
    _die_with_parent()
    try:
        script = Script.load(args.script, settings)
    except ScriptError as exc:
        log("bad script: %s" % exc)
        return 2
    ssl_ctx = None
    if args.cert:
        ssl_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        try:
            ssl_ctx.load_cert_chain(args.cert, args.key)
        except (OSError, ssl.SSLError) as exc:
            log("cannot load certificate: %s" % exc)
            return 2
    own_dir = args.work_dir is None
    work_dir = tempfile.mkdtemp(prefix="dialog_service_") if own_dir else args.work_dir
    try:
        recorder = Recorder(args.record, args.record_bytes)
    except OSError as exc:
        log("cannot open record file: %s" % exc)
        return 2
    svc = DialogService(args, script, recorder, AudioMaker(work_dir))
    try:
        return asyncio.run(_serve(svc, args, ssl_ctx))
    except OSError as exc:
        log("cannot serve: %s" % exc)
        return 2
    finally:
        recorder.close()
        if own_dir:
            shutil.rmtree(work_dir, ignore_errors=True)
