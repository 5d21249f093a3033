"""The record: one JSON object per line for everything the service receives and sends."""

import hashlib
import json
import sys
import threading
import time

# Header names whose values are credentials; they are masked in the record and the log.
_SECRET_HEADERS = ("authorization", "x-qsp-token", "x-api-key", "cookie")


def mask_secret(secret):
    """First 4 characters and the length, e.g. 'sk-a…(35)': a secret never shows in full."""
    if not secret:
        return "(0)"
    return "%s…(%d)" % (secret[:4], len(secret))


def mask_header(name, value):
    """A header value with its credential masked; an authorisation scheme word stays."""
    if name.lower() not in _SECRET_HEADERS and "token" not in name.lower():
        return value
    scheme, sep, rest = value.partition(" ")
    if sep and scheme.lower() in ("bearer", "basic", "token"):
        return scheme + " " + mask_secret(rest)
    return mask_secret(value)


def log(message):
    """One line on standard error (standard output is only read up to the READY line)."""
    sys.stderr.write("[dialog_service] %s\n" % message)
    sys.stderr.flush()


class Recorder:
    """Writes the record file; every line is flushed at once so a test can read it live.

    All writes come from the service's one event-loop thread; the lock only guards
    against a late write from a signal handler during shutdown.
    """

    def __init__(self, path, record_bytes=64):
        self._path = path
        self._file = open(path, "w", encoding="utf-8") if path else None
        self._record_bytes = record_bytes
        self._start = time.monotonic()
        self._lock = threading.Lock()

    def write(self, kind, conn, **fields):
        entry = {"kind": kind, "conn": conn, "t": round(time.monotonic() - self._start, 4)}
        entry.update(fields)
        line = json.dumps(entry, ensure_ascii=False, separators=(",", ":"))
        with self._lock:
            if self._file is not None:
                self._file.write(line + "\n")
                self._file.flush()

    def binary_fields(self, data):
        """Size and digest of a binary frame, plus the bytes as hex when small enough."""
        fields = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        if self._record_bytes < 0 or len(data) <= self._record_bytes:
            fields["hex"] = data.hex()
        return fields

    def close(self):
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None
