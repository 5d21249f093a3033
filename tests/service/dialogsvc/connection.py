"""One client connection: its identifiers, turn bookkeeping, triggers and answer worker."""

import asyncio
import socket
import struct
import time

from websockets.exceptions import ConnectionClosed
from websockets.frames import OP_PING, Close

from . import shapes
from .audio import KNOWN_FORMATS
from .record import log
from .script import rule_matches
from .speech import EnergyGate

# Dialog modes in which the service finds the end of the user's speech itself.
DETECTING_MODES = ("duplex", "tap2talk")


class Event:
    """A trigger: "connect", "command" (with name), "audio" (with size), "ping", or the
    speech detection's "speech_start" and "speech_end"."""

    def __init__(self, kind, name="", obj=None, size=0):
        self.kind = kind
        self.name = name
        self.obj = obj
        self.size = size


class _Closed(Exception):
    """The connection ended or a step closed it: the worker stops."""


class DialogConnection:
    def __init__(self, service, number, flavour, path):
        self.service = service
        self.number = number
        self.path = path
        self.ctx = shapes.Context(flavour)
        self.ws = None
        # The dialog state this service last announced ("" before any).
        self.state = ""
        # A turn runs from one announced Listening to the next (the first from the upgrade);
        # its audio counts every binary frame received in it.
        self.turn_seq = 0
        self.turn_bytes = 0
        self.turn_frames = 0
        self.turn_fired = set()
        self.turn_sent = set()
        self.turn_answered = False
        self.fire_counts = {}
        self.ping_count = 0
        self.silent = False
        self.ended = False
        self.answer_pings = True
        self.pong_delay_ms = float(service.settings["pong_delay_ms"])
        # The speech detection, while the client has asked for it (None otherwise).
        self.gate = None
        self._tasks = set()
        self._queue = asyncio.Queue()
        self._worker = None

    # ---- receiving -------------------------------------------------------------------

    def attach(self, ws):
        self.ws = ws
        self._worker = asyncio.ensure_future(self._work())

    async def detach(self):
        self.ended = True
        for task in [self._worker] + list(self._tasks):
            if task is None:
                continue
            task.cancel()
            try:
                await task
            except (asyncio.CancelledError, Exception):
                pass

    def spawn(self, coro):
        """A side task of this connection (a delayed pong), cancelled with it."""
        task = asyncio.ensure_future(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    def on_text(self, text):
        name, obj = shapes.parse_command(self.ctx.flavour, text)
        self.service.recorder.write("text", self.number, name=name, len=len(text), text=text,
                                    json=obj)
        if self.service.verbose:
            log("conn %d <- %s (%d bytes)" % (self.number, name or "(unnamed text)", len(text)))
        self.ctx.learn(name, obj)
        if name == "Start" and self.ctx.flavour == 3:
            self._set_up_detection()
        self.dispatch(Event("command", name=name, obj=obj))

    def _set_up_detection(self):
        """Each run-task decides anew whether the service detects the user's speech: as the
        cloud service does, in duplex and tap-to-talk (whoever starts the turn, the service
        ends it), and whenever the client asks for it."""
        self.gate = None
        by_mode = self.service.settings["speech_detection"] != "asked" \
            and self.ctx.mode in DETECTING_MODES
        if not (self.ctx.server_vad or by_mode):
            return
        if self.ctx.upstream_format not in (None, "pcm"):
            log("conn %d: speech detection needs pcm upstream, not %s; the turn ends on the "
                "amount of audio" % (self.number, self.ctx.upstream_format))
            return
        settings = self.service.settings
        self.gate = EnergyGate(self.ctx.upstream_rate or 16000,
                               float(settings["vad_threshold_db"]),
                               float(settings["vad_silence_ms"]))

    def on_binary(self, data):
        self.service.recorder.write("binary", self.number, **self.service.recorder.binary_fields(data))
        self.service.save_upstream(self.number, data)
        self.turn_bytes += len(data)
        self.turn_frames += 1
        self.dispatch(Event("audio", size=len(data)))
        if self.gate is not None:
            for found in self.gate.feed(data):
                if self.service.verbose:
                    log("conn %d: speech %s" % (self.number, found))
                self.service.recorder.write("speech_" + found, self.number)
                self.dispatch(Event("speech_" + found))

    def on_ping(self, data):
        self.ping_count += 1
        self.service.recorder.write("ping", self.number, size=len(data))
        self.dispatch(Event("ping", size=len(data)))

    def dispatch(self, event):
        if self.silent or self.ended:
            return
        for index, rule in enumerate(self.service.script.rules):
            if not rule_matches(index, rule, event, self):
                continue
            self.fire_counts[index] = self.fire_counts.get(index, 0) + 1
            if rule["on"] == "audio":
                self.turn_fired.add(index)
            self._queue.put_nowait((rule.get("do", []), self.turn_seq, event))
            if not rule.get("continue"):
                break

    # ---- answering -------------------------------------------------------------------

    async def _work(self):
        try:
            while True:
                steps, seq, event = await self._queue.get()
                for step in steps:
                    await self._step(step, seq, event)
        except (_Closed, ConnectionClosed):
            pass
        except asyncio.CancelledError:
            raise
        except Exception as exc:  # a broken step must not take the service down
            log("conn %d: step failed: %r" % (self.number, exc))
            self.service.recorder.write("error", self.number, message=repr(exc))

    async def _send_text(self, text, name):
        if self.ended:
            raise _Closed()
        await self.ws.send(text)
        self.service.recorder.write("send_text", self.number, name=name, text=text)

    async def _send_binary(self, data):
        if self.ended:
            raise _Closed()
        await self.ws.send(data)
        self.service.recorder.write("send_binary", self.number,
                                    **self.service.recorder.binary_fields(data))

    def _begin_turn(self):
        self.turn_seq += 1
        self.turn_bytes = 0
        self.turn_frames = 0
        self.turn_fired = set()
        self.turn_sent = set()
        self.turn_answered = False
        self.ctx.round_id = shapes.new_id()
        if self.gate is not None:
            self.gate.reset()  # speech heard before this turn does not end it

    async def send_event(self, name, step=None):
        step = step or {}
        if step.get("once") and name in self.turn_sent:
            return
        if name == "DialogStateChanged" and step.get("state") == "Listening":
            self._begin_turn()
        text = shapes.to_text(shapes.build_event(self.ctx, name, step))
        await self._send_text(text, name)
        self.turn_sent.add(name)
        if name == "DialogStateChanged" and isinstance(step.get("state"), str):
            self.state = step["state"]

    async def _step(self, step, seq, event):
        if self.ended:
            raise _Closed()
        if "send" in step:
            await self.send_event(step["send"], step)
        elif "fail" in step:
            opts = step["fail"]
            message = shapes.build_failure(self.ctx, int(opts.get("code", 44)),
                                           str(opts.get("message", "request refused")),
                                           bool(opts.get("terminate", True)), opts)
            await self._send_text(shapes.to_text(message), "TaskFailed")
        elif "json" in step:
            await self._send_text(shapes.to_text(step["json"]), "json")
        elif "raw" in step:
            await self._send_text(step["raw"], "raw")
        elif "fragments" in step:
            parts = step["fragments"]
            if isinstance(parts[0], dict):
                parts = [bytes.fromhex(p["hex"]) for p in parts]
            if self.ended:
                raise _Closed()
            await self.ws.send(parts)  # one message, one frame per part
            self.service.recorder.write("send_fragments", self.number,
                                        sizes=[len(p) for p in parts])
        elif "binary" in step:
            opts = step["binary"]
            if "hex" in opts:
                data = bytes.fromhex(opts["hex"])
            else:
                data = bytes([int(opts.get("fill", 0)) & 0xFF]) * int(opts.get("size", 0))
            await self._send_binary(data)
        elif "delay_ms" in step:
            await asyncio.sleep(max(0.0, float(step["delay_ms"])) / 1000.0)
        elif "audio" in step:
            opts = step["audio"]
            await self._send_audio(opts.get("text", self.service.settings["answer"]), opts)
        elif "turn" in step:
            await self._turn(step["turn"], seq)
        elif "ping" in step:
            data = step["ping"] if isinstance(step["ping"], str) else ""
            # Written directly: the client never answers, so no pong is waited for.
            await self.ws.write_frame(True, OP_PING, data.encode())
            self.service.recorder.write("send_ping", self.number, size=len(data.encode()))
        elif "pongs" in step:
            opts = step["pongs"]
            self.answer_pings = bool(opts.get("answer", True))
            self.pong_delay_ms = float(opts.get("delay_ms", self.pong_delay_ms))
        elif "close" in step:
            await self._close(step["close"])
        elif "drop" in step:
            self._drop(step["drop"])
        elif "silence" in step:
            self.silent = bool(step["silence"])

    def _audio_format(self, opts):
        fmt = opts.get("format") or self.service.settings["downstream_format"] \
            or self.ctx.downstream_format or "pcm"
        if fmt not in KNOWN_FORMATS:
            log("conn %d: downstream format %r unknown, sending pcm" % (self.number, fmt))
            self.service.recorder.write("error", self.number,
                                        message="unknown downstream format %s, sent pcm" % fmt)
            fmt = "pcm"
        rate = opts.get("rate") or self.ctx.downstream_rate or self.service.settings["downstream_rate"]
        return fmt, int(rate)

    async def _send_audio(self, text, opts):
        fmt, rate = self._audio_format(opts)
        frames = await self.service.audio.frames(text, fmt, rate, int(opts.get("chunk_bytes", 0)))
        interval = float(opts.get("interval_ms", 0)) / 1000.0
        for i, frame in enumerate(frames):
            if i and interval > 0:
                await asyncio.sleep(interval)
            await self._send_binary(frame)

    async def _turn(self, opts, seq):
        """One spoken answer, from the end of the user's speech back to Listening."""
        if self.state != "Listening" or seq != self.turn_seq or self.turn_answered:
            return  # this turn was answered already (or the dialog is elsewhere)
        self.turn_answered = True
        settings = self.service.settings
        recognised = opts.get("recognised", settings["recognised"])
        answer = opts.get("answer", settings["answer"])
        started_ms = str(int(time.time() * 1000))
        if opts.get("speech", True):
            await self.send_event("SpeechStarted", {"once": True})
            await self.send_event("SpeechEnded")
            if recognised is not None:
                await self.send_event("SpeechContent", {"text": recognised, "finished": True})
        await self.send_event("DialogStateChanged", {"state": "Thinking"})
        if opts.get("thinking_ms"):
            await asyncio.sleep(float(opts["thinking_ms"]) / 1000.0)
        await self.send_event("DialogStateChanged", {"state": "Responding"})
        responding_ms = str(int(time.time() * 1000))
        await self.send_event("RespondingStarted")
        if answer is not None:
            await self.send_event("RespondingContent", {"text": answer, "finished": True})
        if opts.get("audio", True):
            await self._send_audio(answer or settings["answer"], opts)
        # Timing texts of the answer, as the host's responding-ended callback reads them.
        info = {"llmRequestTime": started_ms, "llmFirstTokenTime": responding_ms,
                "ttsFirstByteTime": responding_ms, "respondingStartTime": responding_ms}
        await self.send_event("RespondingEnded", {"payload": {"customInfo": info}})
        await self.send_event("DialogStateChanged", {"state": "Listening"})

    async def _close(self, opts):
        """A close frame with a code and reason, or an empty one when "code" is null."""
        code = opts.get("code", 1000)
        reason = str(opts.get("reason", ""))
        data = b"" if code is None else struct.pack("!H", int(code)) + reason.encode()
        self.service.recorder.write("send_close", self.number, code=code, reason=reason)
        ws = self.ws
        try:
            await asyncio.wait_for(ws.write_close_frame(Close(1000, reason), data),
                                   self.service.close_timeout)
            # The client answers by dropping the connection; if it does not, we do.
            await asyncio.wait_for(ws.wait_closed(), float(opts.get("wait_ms", 2000)) / 1000.0)
        except (asyncio.TimeoutError, ConnectionClosed):
            pass
        if ws.transport is not None and not ws.transport.is_closing():
            ws.transport.abort()
        self.ended = True
        raise _Closed()

    def _drop(self, mode):
        """Ends the TCP connection at once: FIN by default, RST with "rst"."""
        transport = self.ws.transport
        self.service.recorder.write("drop", self.number, mode="rst" if mode == "rst" else "fin")
        sock = transport.get_extra_info("socket")
        if mode == "rst" and sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        transport.abort()
        self.ended = True
        raise _Closed()
