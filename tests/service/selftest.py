#!/usr/bin/python3
"""Self-test of the local dialog service, driven by the websockets package's own client."""

import asyncio
import atexit
import json
import os
import select
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import websockets  # noqa: E402
from websockets.exceptions import ConnectionClosed, InvalidStatusCode  # noqa: E402

from dialogsvc.audio import ogg_packets, ogg_pages  # noqa: E402
from dialogsvc.speech import EnergyGate  # noqa: E402

SERVICE = os.path.join(HERE, "dialog_service.py")
KEY = "sk-selftest-0123456789abcdef0123456789"
WAIT_S = 20  # generous bound on every wait for something that should come


def make_certs(d):
    """A throw-away CA and a server certificate for 127.0.0.1, made with openssl."""
    def run(*argv):
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=selftest-ca", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "extendedKeyUsage=serverAuth\n")
    key, csr, cert = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.pem"))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-sha256", "-extfile", ext)
    return ca, cert, key


class Service:
    """The service as a child process, like the C++ launcher runs it."""

    certs = None  # made once per run

    def __init__(self, script=None, tls=True, args=()):
        self.dir = tempfile.TemporaryDirectory(prefix="dialog_selftest_")
        self.record_path = os.path.join(self.dir.name, "record.jsonl")
        argv = ["/usr/bin/python3", "-u", SERVICE, "--api-key", KEY, "--record", self.record_path]
        if script is not None:
            path = os.path.join(self.dir.name, "script.json")
            with open(path, "w") as f:
                json.dump(script, f)
            argv += ["--script", path]
        self.tls = tls
        if tls:
            if Service.certs is None:
                certs_dir = tempfile.mkdtemp(prefix="dialog_selftest_certs_")
                atexit.register(shutil.rmtree, certs_dir, True)
                Service.certs = make_certs(certs_dir)
            argv += ["--cert", Service.certs[1], "--key", Service.certs[2]]
        argv += list(args)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.ready = self._read_ready()
        self.port = int(self.ready["port"])

    def _read_ready(self):
        deadline = time.monotonic() + WAIT_S
        line = b""
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if r:
                line = self.proc.stdout.readline()
                if line.startswith(b"READY"):
                    return dict(w.split("=", 1) for w in line.decode().split()[1:])
                if not line:
                    break
        self.proc.kill()
        raise RuntimeError("no READY line: %r %s" % (line, self.proc.stderr.read().decode()))

    def url(self, path="/f3"):
        return "%s://127.0.0.1:%d%s" % ("wss" if self.tls else "ws", self.port, path)

    def ssl_context(self):
        if not self.tls:
            return None
        ctx = ssl.create_default_context(cafile=Service.certs[0])
        return ctx

    def record(self):
        with open(self.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def wait_record(self, pred):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            entries = self.record()
            if pred(entries):
                return entries
            time.sleep(0.02)
        raise AssertionError("record condition not met: %s" % self.record())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        self.proc.stdout.close()
        self.stderr = self.proc.stderr.read().decode()
        self.proc.stderr.close()
        self.dir.cleanup()
        return code


def auth_headers(flavour, key=KEY):
    if key is None:
        return {}
    return {"Authorization": "bearer " + key} if flavour == 3 else {"X-QSP-Token": key}


def command(flavour, name, payload=None, task_id="task-1"):
    """A client command in the flavour's shape (not byte-exact; the shapes the service reads)."""
    payload = dict(payload or {})
    if flavour == 3:
        action = {"Start": "run-task", "Stop": "finish-task"}.get(name, "continue-task")
        inp = payload.pop("input", {})
        inp["directive"] = name
        payload["input"] = inp
        return json.dumps({"header": {"action": action, "task_id": task_id, "streaming": "duplex"},
                           "payload": payload})
    return json.dumps({"header": {"name": name, "namespace": "VoiceChat", "task_id": task_id},
                       "payload": payload})


def event_name(flavour, msg):
    if flavour == 3:
        return msg["payload"]["output"]["event"]
    return msg["header"]["name"]


def event_data(flavour, msg):
    return msg["payload"]["output"] if flavour == 3 else msg["payload"]


class Client:
    def __init__(self, ws, flavour):
        self.ws = ws
        self.flavour = flavour
        self.binary = []

    async def send(self, name, payload=None):
        await self.ws.send(command(self.flavour, name, payload))

    async def next_text(self):
        """The next text message (binary frames in between are kept in self.binary)."""
        while True:
            msg = await asyncio.wait_for(self.ws.recv(), WAIT_S)
            if isinstance(msg, bytes):
                self.binary.append(msg)
                continue
            return json.loads(msg)

    async def expect(self, *names):
        got = []
        for _ in names:
            msg = await self.next_text()
            got.append(msg)
        self_names = [event_name(self.flavour, m) if "payload" in m and (
            self.flavour != 3 or "output" in m["payload"]) else m["header"].get("event")
            for m in got]
        assert self_names == list(names), "expected %s, got %s" % (list(names), self_names)
        return got


async def connect(svc, flavour, path=None, key=KEY):
    return await websockets.connect(
        svc.url(path or "/f%d" % flavour), ssl=svc.ssl_context(),
        extra_headers=auth_headers(flavour, key), ping_interval=None, max_size=None,
        compression=None, close_timeout=2, open_timeout=WAIT_S)


async def start_dialog(svc, flavour, start_payload=None):
    ws = await connect(svc, flavour)
    c = Client(ws, flavour)
    if flavour == 1:
        await c.send("Initialize", {"format": "pcm"})
        await c.expect("Initialized")
    await c.send("Start", start_payload)
    started, listening = await c.expect("Started", "DialogStateChanged")
    assert event_data(flavour, listening)["state"] == "Listening"
    return c, started


TURN = ["SpeechStarted", "SpeechEnded", "SpeechContent", "DialogStateChanged",
        "DialogStateChanged", "RespondingStarted", "RespondingContent", "RespondingEnded",
        "DialogStateChanged"]


class ServiceCase(unittest.TestCase):
    def run_async(self, coro):
        return asyncio.run(coro)

    def service(self, *args, **kwargs):
        svc = Service(*args, **kwargs)
        self.addCleanup(self._stop, svc)
        return svc

    def _stop(self, svc):
        code = svc.stop()
        self.assertEqual(code, 0, "service did not exit cleanly on SIGTERM: %s" % svc.stderr)


class UpgradeTest(ServiceCase):
    def test_missing_or_wrong_credential_gets_401_and_is_recorded_masked(self):
        svc = self.service()

        async def go():
            for flavour in (1, 2, 3):
                for key in (None, "sk-wrong-key-000000000000"):
                    with self.assertRaises(InvalidStatusCode) as cm:
                        await connect(svc, flavour, key=key)
                    self.assertEqual(cm.exception.status_code, 401)
                ws = await connect(svc, flavour)
                await ws.close()
        self.run_async(go())
        entries = svc.wait_record(lambda e: sum(x["kind"] == "upgrade" for x in e) == 9)
        upgrades = [e for e in entries if e["kind"] == "upgrade"]
        self.assertEqual([u["auth_ok"] for u in upgrades], [False, False, True] * 3)
        self.assertEqual([u["status"] for u in upgrades], [401, 401, 101] * 3)
        self.assertEqual([u["auth_header"] for u in upgrades],
                         ["X-QSP-Token"] * 6 + ["Authorization"] * 3)
        with open(svc.record_path, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn(KEY, text)
        self.assertNotIn("sk-wrong-key-000000000000", text)
        headers = dict((k.lower(), v) for k, v in upgrades[-1]["headers"])
        self.assertEqual(headers["authorization"], "bearer sk-s…(%d)" % len(KEY))

    def test_bearer_scheme_word_is_case_insensitive_but_required(self):
        svc = self.service(tls=False)

        async def go():
            for value, ok in (("Bearer " + KEY, True), ("BEARER " + KEY, True),
                              (KEY, False), ("Basic " + KEY, False)):
                try:
                    ws = await websockets.connect(svc.url("/f3"), extra_headers={
                        "Authorization": value}, ping_interval=None, open_timeout=WAIT_S)
                    await ws.close()
                    self.assertTrue(ok, value)
                except InvalidStatusCode as exc:
                    self.assertFalse(ok, value)
                    self.assertEqual(exc.status_code, 401)
        self.run_async(go())

    def test_path_chooses_flavour_in_auto_mode_and_option_fixes_it(self):
        svc = self.service(tls=False)
        fixed = self.service(tls=False, args=["--flavour", "2"])

        async def go():
            for path, flavour in (("/f1", 1), ("/api/f2/ws", 2), ("/f3?x=1", 3), ("/other", 3)):
                ws = await websockets.connect(svc.url(path), extra_headers=auth_headers(flavour),
                                              ping_interval=None, open_timeout=WAIT_S)
                await ws.close()
            ws = await websockets.connect(fixed.url("/f3"), extra_headers=auth_headers(2),
                                          ping_interval=None, open_timeout=WAIT_S)
            await ws.close()
        self.run_async(go())
        flavours = [e["flavour"] for e in svc.wait_record(
            lambda e: sum(x["kind"] == "upgrade" for x in e) == 4) if e["kind"] == "upgrade"]
        self.assertEqual(flavours, [1, 2, 3, 3])

    def test_upgrade_rules_answer_other_status_or_drop_per_connection(self):
        svc = self.service(tls=False, script={"upgrade": [
            {"conn": 1, "status": 503}, {"conn": 2, "drop": True}]})

        async def go():
            with self.assertRaises(InvalidStatusCode) as cm:
                await connect(svc, 3)
            self.assertEqual(cm.exception.status_code, 503)
            with self.assertRaises(Exception):
                await connect(svc, 3)
            ws = await connect(svc, 3)
            await ws.close()
        self.run_async(go())
        statuses = [e["status"] for e in svc.wait_record(
            lambda e: sum(x["kind"] == "upgrade" for x in e) == 3) if e["kind"] == "upgrade"]
        self.assertEqual(statuses, [503, None, 101])


class DefaultDialogTest(ServiceCase):
    def test_full_dialog_in_every_flavour_over_wss(self):
        # The turn is cut by the amount of audio: this test sends silence.
        svc = self.service(args=["--turn-bytes", "16000", "--turn-frames", "25"])

        async def go(flavour):
            c, started = await start_dialog(svc, flavour)
            if flavour == 3:
                self.assertEqual(started["header"]["event"], "task-started")
                self.assertEqual(started["header"]["task_id"], "task-1")
                dialog_id = started["payload"]["output"]["dialog_id"]
            else:
                self.assertEqual(started["header"]["task_id"], "task-1")
                dialog_id = started["payload"]["dialog_id"]
                if flavour == 1:
                    self.assertTrue(started["header"]["session_id"])
            self.assertTrue(dialog_id)
            for _ in range(10):
                await c.ws.send(bytes(1600))
            turn = await c.expect(*TURN)
            states = [event_data(flavour, m).get("state") for m in turn]
            self.assertEqual([s for s in states if s], ["Thinking", "Responding", "Listening"])
            self.assertEqual(event_data(flavour, turn[2])["text"], "What is the weather like today?")
            self.assertIs(event_data(flavour, turn[2])["finished"], True)
            self.assertEqual(event_data(flavour, turn[6])["text"], "It is sunny and warm today.")
            self.assertIn("customInfo", turn[7]["payload"])
            for m in turn:
                self.assertEqual(event_data(flavour, m)["dialog_id"], dialog_id)
            self.assertGreater(sum(len(b) for b in c.binary), 16000)
            self.assertTrue(all(len(b) % 2 == 0 for b in c.binary))
            await c.send("Stop")
            stopped, = await c.expect("Stopped")
            if flavour == 3:
                self.assertEqual(stopped["header"]["event"], "task-finished")
            with self.assertRaises(ConnectionClosed):
                await asyncio.wait_for(c.ws.recv(), WAIT_S)
            self.assertEqual(c.ws.close_code, 1000)

        for flavour in (1, 2, 3):
            with self.subTest(flavour=flavour):
                self.run_async(go(flavour))
        entries = svc.wait_record(lambda e: sum(x["kind"] == "disconnect" for x in e) == 3)
        names = [e["name"] for e in entries if e["kind"] == "text" and e["conn"] == 1]
        self.assertEqual(names, ["Initialize", "Start", "Stop"])
        binaries = [e for e in entries if e["kind"] == "binary" and e["conn"] == 3]
        self.assertEqual([b["size"] for b in binaries], [1600] * 10)
        self.assertEqual(len(binaries[0]["sha256"]), 64)
        self.assertNotIn("hex", binaries[0])

    def test_speech_end_command_answers_once_per_turn(self):
        svc = self.service(tls=False)

        async def go():
            c, _ = await start_dialog(svc, 2)
            await c.ws.send(bytes(640))
            await c.send("StopSpeech")
            await c.send("StopSpeech")  # late repeat: no second answer
            await c.expect(*TURN)
            await c.send("RequestToRespond", {"type": "transcript", "text": "hi"})
            await c.expect(*TURN[3:])
            await c.ws.close()
        self.run_async(go())

    def test_heartbeat_and_pings_are_recorded_and_heartbeat_answered(self):
        svc = self.service(tls=False)

        async def go():
            c, _ = await start_dialog(svc, 3)
            for _ in range(2):
                await asyncio.wait_for(await c.ws.ping(), WAIT_S)
                await c.send("HeartBeat")
                beat, = await c.expect("HeartBeat")
                self.assertEqual(beat["header"]["event"], "result-generated")
            await c.ws.send("")
            await c.ws.close()
        self.run_async(go())
        entries = svc.wait_record(lambda e: any(x["kind"] == "disconnect" for x in e))
        self.assertEqual(sum(e["kind"] == "ping" for e in entries), 2)
        texts = [e for e in entries if e["kind"] == "text"]
        self.assertEqual([t["name"] for t in texts], ["Start", "HeartBeat", "HeartBeat", ""])
        self.assertEqual(texts[-1]["len"], 0)
        self.assertEqual(texts[1]["json"]["payload"]["input"]["directive"], "HeartBeat")

    def test_small_binary_frames_are_recorded_with_their_bytes(self):
        svc = self.service(tls=False, args=["--record-bytes", "8"])

        async def go():
            c, _ = await start_dialog(svc, 3)
            await c.ws.send(b"\x01\x02\x03\x04")
            await c.ws.send(bytes(9))
            await c.ws.close()
        self.run_async(go())
        entries = svc.wait_record(lambda e: any(x["kind"] == "disconnect" for x in e))
        bins = [e for e in entries if e["kind"] == "binary"]
        self.assertEqual(bins[0]["hex"], "01020304")
        self.assertNotIn("hex", bins[1])


class AudioFormatTest(ServiceCase):
    def test_downstream_formats_as_requested(self):
        svc = self.service(tls=False, script={"defaults": {"turn_bytes": 1}})

        async def turn(flavour, fmt, rate=16000):
            down = {"type": "Audio", "audio_format": fmt, "sample_rate": rate}
            c = Client(await connect(svc, flavour), flavour)
            if flavour == 1:
                await c.send("Initialize", {"outbound_format": fmt, "outbound_sample_rate": rate})
                await c.expect("Initialized")
                await c.send("Start")
            else:
                await c.send("Start", {"parameters": {"downstream": down}})
            await c.expect("Started", "DialogStateChanged")
            await c.ws.send(bytes(640))
            await c.expect(*TURN)
            await c.ws.close()
            return c.binary

        async def go():
            pcm = await turn(3, "pcm", 24000)
            self.assertTrue(all(len(b) == 4800 for b in pcm[:-1]))
            ogg = b"".join(await turn(3, "opus"))
            pages = ogg_pages(ogg)
            self.assertGreater(len(pages), 3)
            packets = ogg_packets(ogg)
            self.assertTrue(packets[0].startswith(b"OpusHead"))
            self.assertTrue(packets[1].startswith(b"OpusTags"))
            raw = await turn(3, "raw-opus")
            self.assertEqual(raw, packets[2:])
            opu = await turn(1, "opu")
            self.assertEqual([b[1:] for b in opu], packets[2:])
            self.assertTrue(all(b[0] == (len(b) - 1) % 256 for b in opu))
            opu2 = await turn(3, "opu2")
            self.assertTrue(all(int.from_bytes(b[:2], "little") == len(b) - 2 for b in opu2))
            # An unknown format falls back to PCM and says so in the record.
            self.assertTrue(await turn(3, "mp3"))
        self.run_async(go())
        self.assertTrue(any(e["kind"] == "error" and "mp3" in e["message"] for e in svc.record()))


class ScriptTest(ServiceCase):
    def test_refused_start_sends_task_failed_in_each_flavour(self):
        svc = self.service(tls=False, script={"rules": [
            {"on": "start", "do": [{"fail": {"code": 44, "message": "no quota"}},
                                   {"close": {"code": 1000, "reason": "refused"}}]},
            {"on": "initialize", "conn": 4, "do": [{"fail": {"code": 45, "terminate": False}}]}]})

        async def go(flavour):
            c = Client(await connect(svc, flavour), flavour)
            if flavour == 1:
                await c.send("Initialize")
                await c.expect("Initialized")
            await c.send("Start")
            msg = await c.next_text()
            if flavour == 3:
                self.assertEqual(msg["header"]["event"], "task-failed")
            else:
                self.assertEqual(msg["header"]["name"], "TaskFailed")
            self.assertEqual(msg["payload"]["error_code"], 44)
            self.assertEqual(msg["payload"]["error_message"], "no quota")
            self.assertIs(msg["payload"]["terminate"], True)
            with self.assertRaises(ConnectionClosed):
                await asyncio.wait_for(c.ws.recv(), WAIT_S)
            self.assertEqual((c.ws.close_code, c.ws.close_reason), (1000, "refused"))

        async def refused_initialize():
            c = Client(await connect(svc, 1), 1)
            await c.send("Initialize")
            msg = await c.next_text()
            self.assertEqual(msg["header"]["name"], "TaskFailed")
            self.assertIs(msg["payload"]["terminate"], False)
            await c.ws.close()

        for flavour in (1, 2, 3):
            self.run_async(go(flavour))
        self.run_async(refused_initialize())

    def test_close_without_payload_and_abrupt_drop(self):
        svc = self.service(tls=False, script={"rules": [
            {"on": "start", "conn": 1, "do": [{"close": {"code": None}}]},
            {"on": "start", "conn": 2, "do": [{"drop": "rst"}]},
            {"on": "start", "conn": 3, "do": [{"drop": True}]}]})

        async def go():
            for conn, code in ((1, 1005), (2, 1006), (3, 1006)):
                c = Client(await connect(svc, 3), 3)
                await c.send("Start")
                with self.assertRaises(ConnectionClosed):
                    await asyncio.wait_for(c.ws.recv(), WAIT_S)
                self.assertEqual(c.ws.close_code, code, "connection %d" % conn)
        self.run_async(go())
        entries = svc.wait_record(lambda e: sum(x["kind"] == "disconnect" for x in e) == 3)
        self.assertEqual([e["mode"] for e in entries if e["kind"] == "drop"], ["rst", "fin"])

    def test_delay_ping_and_silence(self):
        svc = self.service(tls=False, script={"base": "none", "rules": [
            {"on": "connect", "do": [{"ping": "hello"}]},
            {"on": "start", "do": [{"delay_ms": 50}, {"send": "Started"}, {"silence": True}]},
            {"on": "command", "name": "*", "do": [{"send": "RequestDenied"}]}]})

        async def go():
            c = Client(await connect(svc, 3), 3)
            await c.send("Start")
            await c.expect("Started")
            await c.send("SendSpeech")
            # Silenced: nothing more comes (a short look; the record below is the proof).
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(c.ws.recv(), 0.3)
            await c.ws.close()
        self.run_async(go())
        entries = svc.wait_record(lambda e: any(x["kind"] == "disconnect" for x in e))
        kinds = [e["kind"] for e in entries]
        self.assertIn("send_ping", kinds)
        self.assertIn("pong", kinds)  # the websockets client answers pings
        self.assertEqual([e["name"] for e in entries if e["kind"] == "send_text"], ["Started"])
        self.assertEqual([e["name"] for e in entries if e["kind"] == "text"], ["Start", "SendSpeech"])

    def test_event_fields_and_omit(self):
        svc = self.service(tls=False, script={"rules": [
            {"on": "start", "do": [
                {"send": "Started", "omit": ["payload.output.dialog_id"]},
                {"send": "DialogStateChanged", "state": "Responding", "interruption_policy": "Deny",
                 "output": {"extra": 1}, "header": {"attributes": {}}},
                {"json": {"any": "thing"}}, {"raw": "not json"},
                {"binary": {"hex": "00ff"}}, {"binary": {"size": 5, "fill": 7}}]}]})

        async def go():
            c = Client(await connect(svc, 3), 3)
            await c.send("Start")
            started = await c.next_text()
            self.assertNotIn("dialog_id", started["payload"]["output"])
            dsc = await c.next_text()
            self.assertEqual(dsc["payload"]["output"]["state"], "Responding")
            self.assertEqual(dsc["payload"]["interruption_policy"], "Deny")
            self.assertEqual(dsc["payload"]["output"]["extra"], 1)
            self.assertEqual(dsc["header"]["attributes"], {})
            self.assertEqual(await c.next_text(), {"any": "thing"})
            self.assertEqual(await asyncio.wait_for(c.ws.recv(), WAIT_S), "not json")
            self.assertEqual(await asyncio.wait_for(c.ws.recv(), WAIT_S), b"\x00\xff")
            self.assertEqual(await asyncio.wait_for(c.ws.recv(), WAIT_S), b"\x07" * 5)
            await c.ws.close()
        self.run_async(go())

    def test_audio_rule_fires_once_per_turn_at_its_threshold(self):
        svc = self.service(tls=False, script={"base": "none", "rules": [
            {"on": "start", "do": [{"send": "Started"},
                                   {"send": "DialogStateChanged", "state": "Listening"}]},
            {"on": "audio", "bytes": 3000, "state": "Listening",
             "do": [{"send": "DialogStateChanged", "state": "Listening"}]}]})

        async def go():
            c, _ = await start_dialog(svc, 2)
            for _ in range(2):
                for _ in range(3):
                    await c.ws.send(bytes(1000))
                await c.expect("DialogStateChanged")
            await c.ws.close()
        self.run_async(go())
        sent = [e for e in svc.wait_record(lambda e: any(x["kind"] == "disconnect" for x in e))
                if e["kind"] == "send_text"]
        self.assertEqual(len(sent), 4)

    def test_pongs_can_be_delayed_or_withheld_and_fragments_sent(self):
        svc = self.service(tls=False, args=["--pong-delay-ms", "30"], script={"rules": [
            {"on": "start", "do": [{"send": "Started"},
                                   {"fragments": ["{\"a\":", "1}"]},
                                   {"fragments": [{"hex": "0102"}, {"hex": "0304"}]}]},
            {"on": "command", "name": "Custom", "do": [{"pongs": {"answer": False}},
                                                       {"send": "Done"}]}]})

        async def go():
            c = Client(await connect(svc, 3), 3)
            await c.send("Start")
            await c.expect("Started")
            self.assertEqual(await c.next_text(), {"a": 1})
            self.assertEqual(await asyncio.wait_for(c.ws.recv(), WAIT_S), b"\x01\x02\x03\x04")
            t = time.monotonic()
            await asyncio.wait_for(await c.ws.ping(b"1"), WAIT_S)
            self.assertGreaterEqual(time.monotonic() - t, 0.03)
            await c.ws.send(json.dumps({"header": {"action": "continue-task"}, "payload": {}}))
            await c.expect("Done")
            waiter = await c.ws.ping(b"2")
            await c.ws.send(bytes(4))  # frames after an unanswered ping are still read
            await asyncio.sleep(0.2)
            self.assertFalse(waiter.done())
            waiter.cancel()
            await c.ws.close()
        self.run_async(go())
        entries = svc.wait_record(lambda e: any(x["kind"] == "disconnect" for x in e))
        self.assertEqual(sum(e["kind"] == "ping" for e in entries), 2)
        self.assertEqual(sum(e["kind"] == "send_pong" for e in entries), 1)
        self.assertEqual([e["sizes"] for e in entries if e["kind"] == "send_fragments"],
                         [[5, 2], [2, 2]])
        self.assertEqual(sum(e["kind"] == "binary" for e in entries), 1)

    def test_upstream_audio_is_saved_per_connection(self):
        with tempfile.TemporaryDirectory() as d:
            svc = Service(tls=False, args=["--upstream-dir", d])
            try:
                async def go():
                    for n in (1, 2):
                        c, _ = await start_dialog(svc, 3)
                        await c.ws.send(bytes([n]) * 10)
                        await c.ws.send(bytes([n]) * 5)
                        await c.ws.close()
                self.run_async(go())
                svc.wait_record(lambda e: sum(x["kind"] == "disconnect" for x in e) == 2)
                for n in (1, 2):
                    with open(os.path.join(d, "upstream_%d.bin" % n), "rb") as f:
                        self.assertEqual(f.read(), bytes([n]) * 15)
            finally:
                self.assertEqual(svc.stop(), 0)

    def test_audio_counts_without_a_listening_state(self):
        svc = self.service(tls=False, script={"base": "none", "rules": [
            {"on": "start", "do": [{"send": "Started"}]},
            {"on": "audio", "frames": 2, "do": [{"send": "SpeechEnded"}]}]})

        async def go():
            c = Client(await connect(svc, 1), 1)
            await c.send("Start")
            await c.expect("Started")
            await c.ws.send(bytes(10))
            await c.ws.send(bytes(10))
            await c.expect("SpeechEnded")
            await c.ws.close()
        self.run_async(go())

    def test_bad_scripts_are_refused_with_a_clear_message(self):
        cases = [
            ({"rules": [{"on": "sometime"}]}, "\"on\" must be one of"),
            ({"rules": [{"on": "start", "do": [{"sned": "Started"}]}]}, "needs exactly one of"),
            ({"rules": [{"on": "command", "do": []}]}, "needs \"name\""),
            ({"base": "other"}, "\"base\""),
            ([], "a script is a JSON object"),
        ]
        for script, message in cases:
            with self.subTest(message=message), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "s.json")
                with open(path, "w") as f:
                    json.dump(script, f)
                proc = subprocess.run(["/usr/bin/python3", SERVICE, "--script", path],
                                      capture_output=True, text=True, timeout=WAIT_S)
                self.assertEqual(proc.returncode, 2)
                self.assertIn(message, proc.stderr)
                self.assertNotIn("READY", proc.stdout)

    def test_an_upstream_folder_that_cannot_take_the_audio_is_refused_at_start(self):
        with tempfile.TemporaryDirectory() as d:
            plain = os.path.join(d, "file")
            with open(plain, "w"):
                pass
            for folder, message in ((os.path.join(d, "missing"), "no such folder"),
                                    (plain, "no such folder")):
                with self.subTest(folder=folder):
                    proc = subprocess.run(["/usr/bin/python3", SERVICE, "--upstream-dir", folder],
                                          capture_output=True, text=True, timeout=WAIT_S)
                    self.assertEqual(proc.returncode, 2)
                    self.assertIn("--upstream-dir %s: %s" % (folder, message), proc.stderr)
                    self.assertNotIn("READY", proc.stdout)


def pcm(ms, value=0, rate=16000):
    """`ms` of 16-bit mono PCM: a square wave of amplitude `value` (0: silence)."""
    n = rate * ms // 1000
    return struct.pack("<%dh" % n, *[value if i % 2 else -value for i in range(n)])


class SpeechDetectionTest(ServiceCase):
    """Run-task asking for server-side speech detection: the turn comes from an energy gate."""

    UPSTREAM = {"parameters": {"upstream": {"audio_format": "pcm", "sample_rate": 16000,
                                            "enable_server_vad_start": True}}}
    LOUD = 3000  # about -21 dBFS
    # The amount of audio alone never ends a turn here.
    NO_CAP = ["--turn-bytes", "100000000", "--turn-frames", "1000000"]

    async def quiet(self, c, seconds=0.3):
        """Nothing arrives for a while."""
        with self.assertRaises(asyncio.TimeoutError):
            msg = await asyncio.wait_for(c.ws.recv(), seconds)
            raise AssertionError("unexpected message %r" % (msg,))

    async def send(self, c, data, chunk=1000):
        # Odd chunk sizes: the gate's frames straddle the client's messages.
        for at in range(0, len(data), chunk):
            await c.ws.send(data[at:at + chunk])

    def test_gate_levels_and_silence_table(self):
        # (samples of one frame's amplitude, voiced?) around the -40 dBFS threshold.
        gate = EnergyGate(16000, -40.0, 600)
        self.assertEqual(gate.frame_samples, 320)
        for amplitude, voiced in [(0, False), (325, False), (330, True), (32767, True)]:
            with self.subTest(amplitude=amplitude):
                gate.reset()
                self.assertEqual(gate.feed(pcm(20, amplitude)), ["start"] if voiced else [])
        # Speech ends after 600 ms of frames below the threshold, not before.
        gate = EnergyGate(8000, -40.0, 600)
        self.assertEqual(gate.feed(pcm(40, 1000, 8000)), ["start"])
        self.assertEqual(gate.feed(pcm(580, 0, 8000)), [])
        self.assertEqual(gate.feed(pcm(20, 1000, 8000)), [])  # a pause, not the end
        self.assertEqual(gate.feed(pcm(580, 0, 8000)), [])
        self.assertEqual(gate.feed(pcm(20, 0, 8000)[:100]), [])  # half a frame waits
        self.assertEqual(gate.feed(pcm(20, 0, 8000)[100:]), ["end"])
        self.assertEqual(gate.feed(pcm(1000, 0, 8000)), [])
        self.assertEqual(gate.feed(pcm(20, 1000, 8000)), ["start"])

    def test_speech_starts_at_the_first_voiced_frame_and_ends_after_600_ms_of_silence(self):
        svc = self.service(tls=False, args=self.NO_CAP)

        async def go():
            c, _ = await start_dialog(svc, 3, self.UPSTREAM)
            await self.send(c, pcm(500))
            await self.quiet(c)  # silence is no speech
            await self.send(c, pcm(20, self.LOUD))
            await c.expect("SpeechStarted")
            await self.send(c, pcm(200, self.LOUD) + pcm(580) + pcm(100, self.LOUD) + pcm(580))
            await self.quiet(c)  # pauses shorter than 600 ms do not end the speech
            await self.send(c, pcm(20))
            turn = await c.expect(*TURN[1:])
            self.assertEqual(event_data(3, turn[-1])["state"], "Listening")
            # The next turn needs speech of its own: silence alone does nothing.
            await self.send(c, pcm(1000))
            await self.quiet(c)
            await self.send(c, pcm(100, self.LOUD) + pcm(600))
            await c.expect(*TURN)
            await c.ws.close()
        self.run_async(go())
        entries = svc.wait_record(lambda e: any(x["kind"] == "disconnect" for x in e))
        self.assertEqual([e["kind"] for e in entries if e["kind"].startswith("speech_")],
                         ["speech_start", "speech_end", "speech_start", "speech_end"])

    def test_without_the_request_or_with_other_upstream_the_amount_of_audio_decides(self):
        cases = [
            ("not asked", {"parameters": {"upstream": {"audio_format": "pcm"}}}),
            ("asked off", {"parameters": {"upstream": {"enable_server_vad_start": False}}}),
            ("opus upstream", {"parameters": {"upstream": {"audio_format": "opus",
                                                           "enable_server_vad_start": True}}}),
        ]
        svc = self.service(tls=False, args=["--turn-bytes", "32000", "--turn-frames", "1000"])
        for label, start in cases:
            with self.subTest(label):
                async def go():
                    c, _ = await start_dialog(svc, 3, start)
                    await self.send(c, pcm(20))
                    await c.expect("SpeechStarted")  # the first audio, silent or not
                    await self.send(c, pcm(200, self.LOUD) + pcm(700))
                    await self.quiet(c)  # silence does not end the turn
                    await self.send(c, pcm(80))
                    await c.expect(*TURN[1:])
                    await c.ws.close()
                self.run_async(go())

    def test_duplex_and_tap_to_talk_end_the_turn_by_detection_without_a_cut(self):
        # The service's defaults: no cut by amount of audio. The client does not ask for the
        # detection; the mode alone makes the service find the end of the user's speech,
        # also when the client started the turn itself (SendSpeech).
        svc = self.service(tls=False)
        for mode, client_starts in [("duplex", False), ("duplex", True), ("tap2talk", True)]:
            with self.subTest(mode=mode, client_starts=client_starts):
                async def go():
                    c, _ = await start_dialog(svc, 3, {"parameters": {"upstream": {
                        "type": "AudioOnly", "mode": mode, "audio_format": "pcm"}}})
                    if client_starts:
                        await c.send("SendSpeech")
                        await c.expect("SpeechStarted")
                    await self.send(c, pcm(2000))  # silence: no speech, no turn
                    await self.quiet(c)
                    await self.send(c, pcm(1500, self.LOUD))
                    if not client_starts:
                        await c.expect("SpeechStarted")
                    await self.send(c, pcm(400))
                    await self.quiet(c)  # a pause is no end
                    await self.send(c, pcm(200))
                    await c.expect(*TURN[1:])
                    await c.ws.close()
                self.run_async(go())

    def test_detection_only_when_asked_is_a_test_option(self):
        svc = self.service(tls=False, args=["--speech-detection", "asked", "--turn-bytes",
                                            "32000", "--turn-frames", "1000"])

        async def go():
            c, _ = await start_dialog(svc, 3, {"parameters": {"upstream": {
                "mode": "duplex", "audio_format": "pcm"}}})
            await self.send(c, pcm(20))
            await c.expect("SpeechStarted")  # the first audio, silent or not
            await self.send(c, pcm(200, self.LOUD) + pcm(700))
            await self.quiet(c)  # silence does not end the turn; the amount does
            await self.send(c, pcm(80))
            await c.expect(*TURN[1:])
            await c.ws.close()
        self.run_async(go())

    def test_push_to_talk_and_silence_give_no_turn_without_a_cut(self):
        svc = self.service(tls=False)

        async def go():
            c, _ = await start_dialog(svc, 3, {"parameters": {"upstream": {
                "mode": "push2talk", "audio_format": "pcm"}}})
            await c.send("SendSpeech")
            await c.expect("SpeechStarted")
            await self.send(c, pcm(500, self.LOUD) + pcm(3000))
            await self.quiet(c, 1.0)  # push-to-talk: the client ends the turn
            await c.send("StopSpeech")
            await c.expect(*TURN[1:])
            await c.ws.close()
        self.run_async(go())

    def test_detection_thresholds_are_options(self):
        svc = self.service(tls=False, args=self.NO_CAP + ["--vad-threshold-db", "-20",
                                                          "--vad-silence-ms", "200"])

        async def go():
            c, _ = await start_dialog(svc, 3, self.UPSTREAM)
            await self.send(c, pcm(100, self.LOUD))  # about -21 dBFS: below -20
            await self.quiet(c)
            await self.send(c, pcm(20, 4000))
            await c.expect("SpeechStarted")
            await self.send(c, pcm(200))
            await c.expect(*TURN[1:])
            await c.ws.close()
        self.run_async(go())


if __name__ == "__main__":
    unittest.main(verbosity=2)
