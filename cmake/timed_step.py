#!/usr/bin/python3
"""Runs one build step quietly: its output goes to a log file, and one line says what it did
and how long it took (with the log's last lines when it failed).

    timed_step.py "what it makes" LOG -- COMMAND [ARGS...]
"""

import subprocess
import sys
import time


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        sys.stderr.write("usage: timed_step.py WHAT LOG -- COMMAND [ARGS...]\n")
        return 2
    what, log_path, command = argv[0], argv[1], argv[3:]
    started = time.monotonic()
    with open(log_path, "w") as log:
        status = subprocess.call(command, stdout=log, stderr=subprocess.STDOUT)
    took = time.monotonic() - started
    if status != 0:
        sys.stdout.write("%s: failed after %.0f s (exit %d); the end of %s:\n" % (
            what, took, status, log_path))
        with open(log_path, errors="replace") as log:
            sys.stdout.writelines(log.readlines()[-30:])
        sys.stdout.flush()
        return status
    sys.stdout.write("%s: done in %.0f s (log: %s)\n" % (what, took, log_path))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
