#!/usr/bin/python3
"""Raw TCP server that captures WebSocket upgrade requests byte for byte.

For every connection it reads the request up to the empty line, prints
"REQUEST <base64 of the bytes>" and answers according to --mode:
  ok          101 with the right Sec-WebSocket-Accept, then a text frame "hello"
  badstatus   HTTP/1.1 200 OK
  badaccept   101 with a wrong Sec-WebSocket-Accept
  noaccept    101 without Sec-WebSocket-Accept
  earlyclose  the 101 status line and one header, then the TCP close
  longline    a status line of 5000 bytes
Prints "READY port=<n>" once listening.
"""
import argparse
import base64
import hashlib
import socket
import sys
import threading

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_for(request):
    for line in request.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip().decode()
            return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    return ""


def serve(conn, mode, lock):
    conn.settimeout(10)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    with lock:
        print("REQUEST " + base64.b64encode(data).decode(), flush=True)
    try:
        if mode == "ok":
            conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept_for(data) +
                          "\r\n\r\n").encode() + b"\x81\x05hello")
            conn.settimeout(30)
            while conn.recv(4096):
                pass
        elif mode == "badstatus":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        elif mode == "badaccept":
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n")
        elif mode == "noaccept":
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n")
        elif mode == "earlyclose":
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n")
        elif mode == "longline":
            conn.sendall(b"HTTP/1.1 101 " + b"x" * 5000 + b"\r\n\r\n")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="ok")
    args = parser.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(f"READY port={srv.getsockname()[1]}", flush=True)
    lock = threading.Lock()
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, args.mode, lock), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
