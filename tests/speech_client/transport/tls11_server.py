#!/usr/bin/python3
"""Runs "openssl s_server" restricted to TLS 1.1 and prints "READY port=<n>".

Arguments: cert key. The caller's environment (OPENSSL_CONF) reaches s_server, so the
system's minimum protocol can be lowered for it.
"""
import signal
import subprocess
import sys


def main():
    # A stop request still runs the clean-up below, which ends s_server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    cert, key = sys.argv[1], sys.argv[2]
    proc = subprocess.Popen(
        ["openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1_1", "-cipher",
         "DEFAULT:@SECLEVEL=0", "-cert", cert, "-key", key],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        for raw in proc.stdout:
            line = raw.decode(errors="replace").strip()
            if line.startswith("ACCEPT"):
                print("READY port=" + line.rsplit(":", 1)[1], flush=True)
                break
        for raw in proc.stdout:
            sys.stderr.write(raw.decode(errors="replace"))
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
