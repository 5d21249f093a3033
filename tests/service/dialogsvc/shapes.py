"""Message shapes of the three protocol flavours: what the client sends, what we answer.

Flavour 1 and 2 keep the event name in "header"."name" and the event's data in "payload".
Flavour 3 (the task protocol) keeps a task event in "header"."event" ("task-started",
"result-generated", "task-finished", "task-failed") and the dialog event in
"payload"."output"."event", with its data beside it in "payload"."output".
"""

import json
import uuid

FLAVOURS = (1, 2, 3)

# Namespace written into flavour 1/2 headers unless the client named its own.
DEFAULT_NAMESPACE = {1: "Conversation", 2: "VoiceChat"}

# Header "event" of a flavour-3 message by dialog event name; anything else is a result.
_TASK_EVENTS = {"Started": "task-started", "Stopped": "task-finished"}

# Step keys that place a value at a fixed spot of every flavour's message.
_PAYLOAD_KEYS = ("interruption_policy", "mode", "error_code", "error_message", "terminate")


def new_id():
    return uuid.uuid4().hex


def parse_command(flavour, text):
    """(canonical name, parsed JSON or None) of a text frame the client sent.

    Flavours 1 and 2 name a command in "header"."name". Flavour 3 names it in
    "payload"."input"."directive"; run-task and finish-task without a directive count as
    "Start" and "Stop", a continue-task without one (a custom message) as "Custom".
    Empty or non-JSON text gives the name "".
    """
    try:
        obj = json.loads(text) if text else None
    except ValueError:
        return "", None
    if not isinstance(obj, dict):
        return "", obj
    header = obj.get("header") if isinstance(obj.get("header"), dict) else {}
    if flavour == 3:
        payload = obj.get("payload") if isinstance(obj.get("payload"), dict) else {}
        inp = payload.get("input") if isinstance(payload.get("input"), dict) else {}
        directive = inp.get("directive")
        if isinstance(directive, str) and directive:
            return directive, obj
        action = header.get("action")
        return {"run-task": "Start", "finish-task": "Stop"}.get(action, "Custom"), obj
    name = header.get("name")
    return (name if isinstance(name, str) else ""), obj


class Context:
    """Per-connection identifiers that every answer carries."""

    def __init__(self, flavour):
        self.flavour = flavour
        self.task_id = ""
        self.dialog_id = ""
        self.session_id = ""
        self.round_id = ""
        self.namespace = DEFAULT_NAMESPACE.get(flavour, "")
        # Downstream audio the client asked for (None: not said).
        self.downstream_format = None
        self.downstream_rate = None
        self.upstream_format = None
        # Whether the client asked the service to detect the user's speech (flavour 3 run-task
        # `parameters.upstream.enable_server_vad_start`), and the upstream sample rate it named.
        self.server_vad = False
        self.upstream_rate = None
        # The dialog mode the run-task named (`parameters.upstream.mode`; None: not said).
        self.mode = None

    def learn(self, name, obj):
        """Takes the ids and formats a command carries."""
        if not isinstance(obj, dict):
            return
        header = obj.get("header") if isinstance(obj.get("header"), dict) else {}
        payload = obj.get("payload") if isinstance(obj.get("payload"), dict) else {}
        task_id = header.get("task_id")
        if isinstance(task_id, str) and task_id:
            self.task_id = task_id
        ns = header.get("namespace")
        if self.flavour in (1, 2) and isinstance(ns, str) and ns:
            self.namespace = ns
        if self.flavour == 3:
            inp = payload.get("input") if isinstance(payload.get("input"), dict) else {}
            if name == "Start":
                asked = inp.get("dialog_id")
                self.dialog_id = asked if isinstance(asked, str) and asked else new_id()
                params = payload.get("parameters")
                params = params if isinstance(params, dict) else {}
                down = params.get("downstream") if isinstance(params.get("downstream"), dict) else {}
                up = params.get("upstream") if isinstance(params.get("upstream"), dict) else {}
                self._take_format(down.get("audio_format"), down.get("sample_rate"))
                if isinstance(up.get("audio_format"), str):
                    self.upstream_format = up["audio_format"]
                self.server_vad = up.get("enable_server_vad_start") is True
                self.mode = up.get("mode") if isinstance(up.get("mode"), str) else None
                rate = up.get("sample_rate")
                if isinstance(rate, int) and not isinstance(rate, bool) and rate > 0:
                    self.upstream_rate = rate
        elif self.flavour == 2:
            if name == "Start":
                asked = payload.get("dialog_id")
                self.dialog_id = asked if isinstance(asked, str) and asked else new_id()
        elif self.flavour == 1:
            if name == "Initialize":
                self.session_id = new_id()
                self._take_format(payload.get("outbound_format"), payload.get("outbound_sample_rate"))
                if isinstance(payload.get("format"), str):
                    self.upstream_format = payload["format"]
            elif name == "Start":
                if not self.session_id:
                    self.session_id = new_id()
                if not self.dialog_id:
                    self.dialog_id = new_id()

    def _take_format(self, fmt, rate):
        if isinstance(fmt, str) and fmt:
            self.downstream_format = fmt
        if isinstance(rate, int) and not isinstance(rate, bool) and rate > 0:
            self.downstream_rate = rate


def _remove_path(obj, dotted):
    parts = dotted.split(".")
    for part in parts[:-1]:
        obj = obj.get(part) if isinstance(obj, dict) else None
        if obj is None:
            return
    if isinstance(obj, dict):
        obj.pop(parts[-1], None)


def build_event(ctx, name, step):
    """The message for dialog event `name` in the connection's flavour.

    `step` may carry: "state" (dialog state), "text" and "finished" (content),
    "interruption_policy", "mode", "error_code", "error_message", "terminate" (payload),
    "output" (merged into the event's data: payload.output in flavour 3, payload otherwise),
    "payload" and "header" (merged at their level), "omit" (dotted paths removed last).
    """
    if ctx.flavour == 3:
        header = {"event": _TASK_EVENTS.get(name, "result-generated")}
        if ctx.task_id:
            header["task_id"] = ctx.task_id
        header.update({"request_id": new_id(), "status_code": 200, "status_name": "Success",
                       "status_message": "Success"})
        data = {"event": name}
        if ctx.dialog_id:
            data["dialog_id"] = ctx.dialog_id
        if ctx.round_id:
            data["round_id"] = ctx.round_id
        payload = {"output": data}
        if "state" in step:
            data["state"] = step["state"]
        for key in ("text", "finished"):
            if key in step:
                data[key] = step[key]
                # Mirrored at the payload's top, where the push-to-talk policy reads a
                # finished recognition.
                payload[key] = step[key]
    else:
        header = {"name": name, "namespace": ctx.namespace, "message_id": new_id()}
        if ctx.task_id:
            header["task_id"] = ctx.task_id
        if ctx.flavour == 1 and ctx.session_id:
            header["session_id"] = ctx.session_id
        header.update({"status": 20000000, "status_text": "Gateway:SUCCESS:Success."})
        payload = {}
        if ctx.dialog_id:
            payload["dialog_id"] = ctx.dialog_id
        data = payload
        for key in ("state", "text", "finished"):
            if key in step:
                payload[key] = step[key]
    for key in _PAYLOAD_KEYS:
        if key in step:
            payload[key] = step[key]
    if isinstance(step.get("output"), dict):
        data.update(step["output"])
    if isinstance(step.get("payload"), dict):
        payload.update(step["payload"])
    if isinstance(step.get("header"), dict):
        header.update(step["header"])
    message = {"header": header, "payload": payload}
    for path in step.get("omit", []) or []:
        _remove_path(message, path)
    return message


def build_failure(ctx, code, message, terminate, step=None):
    """The flavour's task-failed message (refused start, refused initialise, any error)."""
    step = dict(step or {})
    if ctx.flavour == 3:
        header = {"event": "task-failed"}
        if ctx.task_id:
            header["task_id"] = ctx.task_id
        header.update({"request_id": new_id(), "status_code": code, "status_name": "TaskFailed",
                       "status_message": message, "error_code": code, "error_message": message})
        payload = {"error_code": code, "error_message": message, "terminate": terminate}
    else:
        header = {"name": "TaskFailed", "namespace": ctx.namespace, "message_id": new_id()}
        if ctx.task_id:
            header["task_id"] = ctx.task_id
        header.update({"status": code, "status_text": message})
        payload = {"error_code": code, "error_message": message, "terminate": terminate}
        if ctx.dialog_id:
            payload["dialog_id"] = ctx.dialog_id
    if isinstance(step.get("payload"), dict):
        payload.update(step["payload"])
    if isinstance(step.get("header"), dict):
        header.update(step["header"])
    result = {"header": header, "payload": payload}
    for path in step.get("omit", []) or []:
        _remove_path(result, path)
    return result


def to_text(message):
    """Compact JSON, as the client writes its own commands."""
    return json.dumps(message, ensure_ascii=False, separators=(",", ":"))
