#!/usr/bin/python3
"""Fails when a process started by a test outlives the test run.

Every test runs with VERITALK_TEST_RUN=<marker> in its environment, which every process it
starts inherits. Run last (a CTest fixture clean-up), this looks for processes that still
carry the marker, waits a moment for them to end, then lists, kills and reports the rest.

Usage: no_leftover_processes.py <marker>
"""
import os
import signal
import sys
import time


def carriers(marker):
    want = ("VERITALK_TEST_RUN=" + marker).encode()
    found = {}
    me = os.getpid()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == me:
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                env = f.read().split(b"\0")
            if want not in env:
                continue
            with open("/proc/%s/stat" % name, "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue  # already ended, only not reaped yet
            with open("/proc/%s/cmdline" % name, "rb") as f:
                found[int(name)] = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
    return found


def main():
    marker = sys.argv[1]
    deadline = time.monotonic() + 5.0
    left = carriers(marker)
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = carriers(marker)
    if not left:
        print("no process started by a test is left")
        return 0
    for pid, cmd in sorted(left.items()):
        print("left running: pid %d: %s" % (pid, cmd))
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return 1


if __name__ == "__main__":
    sys.exit(main())
