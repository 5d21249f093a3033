"""Scripts: which answers the service gives on which trigger.

A script is a JSON object (tests/service/README.md has the full description):

    {"base": "default" | "none",       # the default dialog's rules follow the script's own
     "defaults": {...},                # answer texts, turn thresholds, downstream audio
     "upgrade": [{"conn": 1, "status": 401, "delay_ms": 0, "drop": false}, ...],
     "rules": [{"on": "start", "do": [{"send": "Started"}, ...]}, ...]}

For each trigger the rules are tried in order and the first that matches fires; a rule with
"continue": true lets the search go on. Steps run in order on the connection's one worker,
so delays hold back only later answers, never the recording of what arrives.
"""

import http
import json

TRIGGERS = ("connect", "initialize", "start", "stop", "command", "audio", "ping",
            "speech_start", "speech_end")
_SHORTHAND = {"initialize": "Initialize", "start": "Start", "stop": "Stop"}
RULE_KEYS = {"on", "name", "conn", "state", "bytes", "frames", "min_bytes", "times", "count",
             "continue", "detection", "do", "comment"}
UPGRADE_KEYS = {"conn", "status", "delay_ms", "drop", "body", "comment"}
_HTTP_STATUSES = {s.value for s in http.HTTPStatus}
STEP_KINDS = ("send", "fail", "turn", "audio", "binary", "json", "raw", "fragments",
              "delay_ms", "ping", "pongs", "close", "drop", "silence")
DEFAULT_SETTINGS = {
    "recognised": "What is the weather like today?",
    "answer": "It is sunny and warm today.",
    # Cuts by amount of audio, for tests (0: off; the speech detection ends the turn).
    "turn_bytes": 0,
    "turn_frames": 0,
    "downstream_format": None,
    "downstream_rate": 16000,
    "pong_delay_ms": 0,
    "vad_threshold_db": -40.0,
    "vad_silence_ms": 600,
    # When the service detects speech: "modes" (duplex and tap-to-talk, or when asked) or, as
    # a test option, "asked" (only when the run-task asks for it).
    "speech_detection": "modes",
}


class ScriptError(ValueError):
    pass


def default_rules(settings):
    """The normal dialog: start, listen, a spoken turn on enough audio or on speech end."""
    return [
        {"on": "initialize", "do": [{"send": "Initialized"}]},
        {"on": "start", "do": [{"send": "Started"},
                               {"send": "DialogStateChanged", "state": "Listening"}]},
        {"on": "command", "name": ["SendSpeech", "SendHumanSpeech"], "state": "Listening",
         "do": [{"send": "SpeechStarted", "once": True}]},
        {"on": "audio", "bytes": 1, "state": "Listening", "detection": False, "continue": True,
         "do": [{"send": "SpeechStarted", "once": True}]},
        {"on": "speech_start", "state": "Listening",
         "do": [{"send": "SpeechStarted", "once": True}]},
        {"on": "speech_end", "state": "Listening", "do": [{"turn": {}}]},
    ] + _cut_rules(settings) + [
        {"on": "command", "name": ["StopSpeech", "StopHumanSpeech"], "state": "Listening",
         "min_bytes": 1, "do": [{"turn": {}}]},
        {"on": "command", "name": ["CancelSpeech", "CancelHumanSpeech"], "state": "Listening",
         "do": [{"send": "DialogStateChanged", "state": "Listening"}]},
        {"on": "command", "name": ["RequestToSpeak", "HumanRequestToSpeak"],
         "do": [{"send": "RequestAccepted"}]},
        {"on": "command", "name": "RequestToRespond", "state": "Listening",
         "do": [{"turn": {"speech": False}}]},
        {"on": "command", "name": "HeartBeat", "do": [{"send": "HeartBeat"}]},
        {"on": "stop", "do": [{"send": "Stopped"}, {"close": {"code": 1000}}]},
    ]


def _cut_rules(settings):
    """The turn cut by amount of audio, when a test asks for one."""
    cut = {}
    if settings["turn_bytes"] and int(settings["turn_bytes"]) > 0:
        cut["bytes"] = int(settings["turn_bytes"])
    if settings["turn_frames"] and int(settings["turn_frames"]) > 0:
        cut["frames"] = int(settings["turn_frames"])
    if not cut:
        return []
    return [dict({"on": "audio", "state": "Listening", "do": [{"turn": {}}]}, **cut)]


def _as_list(value):
    return value if isinstance(value, list) else [value]


def _check_rule(index, rule):
    where = "rule %d" % index
    if not isinstance(rule, dict):
        raise ScriptError("%s is not an object" % where)
    unknown = set(rule) - RULE_KEYS
    if unknown:
        raise ScriptError("%s has unknown keys %s" % (where, sorted(unknown)))
    if rule.get("on") not in TRIGGERS:
        raise ScriptError("%s: \"on\" must be one of %s" % (where, ", ".join(TRIGGERS)))
    if rule["on"] == "command" and "name" not in rule:
        raise ScriptError("%s: a command rule needs \"name\" (\"*\" for any)" % where)
    steps = rule.get("do", [])
    if not isinstance(steps, list):
        raise ScriptError("%s: \"do\" must be a list of steps" % where)
    for n, step in enumerate(steps):
        check_step("%s step %d" % (where, n), step)


def check_step(where, step):
    if not isinstance(step, dict):
        raise ScriptError("%s is not an object" % where)
    kinds = [k for k in STEP_KINDS if k in step]
    if len(kinds) != 1:
        raise ScriptError("%s needs exactly one of %s" % (where, ", ".join(STEP_KINDS)))
    kind = kinds[0]
    if kind in ("send",) and not isinstance(step[kind], str):
        raise ScriptError("%s: \"send\" takes an event name" % where)
    if kind == "delay_ms" and not isinstance(step[kind], (int, float)):
        raise ScriptError("%s: \"delay_ms\" takes a number" % where)
    if kind in ("fail", "turn", "audio", "binary", "close", "pongs") \
            and not isinstance(step[kind], dict):
        raise ScriptError("%s: \"%s\" takes an object" % (where, kind))
    if kind == "raw" and not isinstance(step[kind], str):
        raise ScriptError("%s: \"raw\" takes a text" % where)
    if kind == "fragments" and not (isinstance(step[kind], list) and step[kind] and (
            all(isinstance(f, str) for f in step[kind])
            or all(isinstance(f, dict) and "hex" in f for f in step[kind]))):
        raise ScriptError("%s: \"fragments\" takes a list of texts or of {\"hex\": ...}" % where)


class Script:
    def __init__(self, data=None, settings=None):
        data = {} if data is None else data
        if not isinstance(data, dict):
            raise ScriptError("a script is a JSON object")
        unknown = set(data) - {"base", "defaults", "upgrade", "rules", "comment"}
        if unknown:
            raise ScriptError("unknown script keys %s" % sorted(unknown))
        self.settings = dict(DEFAULT_SETTINGS)
        self.settings.update(settings or {})
        defaults = data.get("defaults", {})
        if not isinstance(defaults, dict) or set(defaults) - set(DEFAULT_SETTINGS):
            raise ScriptError("\"defaults\" takes an object with keys %s" % sorted(DEFAULT_SETTINGS))
        self.settings.update(defaults)
        base = data.get("base", "default")
        if base not in ("default", "none"):
            raise ScriptError("\"base\" is \"default\" or \"none\"")
        rules = data.get("rules", [])
        if not isinstance(rules, list):
            raise ScriptError("\"rules\" must be a list")
        self.rules = list(rules) + (default_rules(self.settings) if base == "default" else [])
        for index, rule in enumerate(self.rules):
            _check_rule(index, rule)
        self.upgrade = data.get("upgrade", [])
        if not isinstance(self.upgrade, list) or not all(isinstance(u, dict) for u in self.upgrade):
            raise ScriptError("\"upgrade\" must be a list of objects")
        for index, rule in enumerate(self.upgrade):
            unknown = set(rule) - UPGRADE_KEYS
            if unknown:
                raise ScriptError("upgrade rule %d has unknown keys %s" % (index, sorted(unknown)))
            status = rule.get("status", 101)
            if status != 101 and status not in _HTTP_STATUSES:
                raise ScriptError("upgrade rule %d: %r is no HTTP status" % (index, status))

    @classmethod
    def load(cls, path, settings=None):
        if not path:
            return cls(None, settings)
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as exc:
            raise ScriptError("cannot read script %s: %s" % (path, exc))
        return cls(data, settings)

    def upgrade_rule(self, conn):
        for rule in self.upgrade:
            if "conn" not in rule or conn in _as_list(rule["conn"]):
                return rule
        return None


def rule_matches(index, rule, event, conn):
    """Whether `rule` (at `index`) fires for `event` on connection state `conn`."""
    on = rule["on"]
    if on in _SHORTHAND:
        if event.kind != "command" or event.name != _SHORTHAND[on]:
            return False
    elif on == "command":
        if event.kind != "command":
            return False
        names = _as_list(rule["name"])
        if "*" not in names and event.name not in names:
            return False
    elif on != event.kind:
        return False
    if "conn" in rule and conn.number not in _as_list(rule["conn"]):
        return False
    if "state" in rule and conn.state not in _as_list(rule["state"]):
        return False
    if "detection" in rule and bool(rule["detection"]) != (conn.gate is not None):
        return False
    if "times" in rule and conn.fire_counts.get(index, 0) >= rule["times"]:
        return False
    if "min_bytes" in rule and conn.turn_bytes < rule["min_bytes"]:
        return False
    if on == "audio":
        # Once per turn; "bytes" and "frames" are thresholds on the turn's audio, either
        # one reached is enough.
        if index in conn.turn_fired:
            return False
        reached = [conn.turn_bytes >= rule["bytes"]] if "bytes" in rule else []
        reached += [conn.turn_frames >= rule["frames"]] if "frames" in rule else []
        if reached and not any(reached):
            return False
    if on == "ping" and "count" in rule and conn.ping_count != rule["count"]:
        return False
    return True
