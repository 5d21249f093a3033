#!/usr/bin/python3
"""WebSocket server for the transport tests (python3-websockets 10.4).

The request path picks the behaviour:
  /echo          echo every message back with its type
  /sizes         send text and binary messages of the sizes the tests check
  /fragmented    a text message in three fragments with a ping between them, then
                 "pong:<payload>" once the client's pong arrived
  /ping          a server ping; "pong:ok" when its pong (same payload) came back
  /close_reason  close 1000 "bye";  /close_code  close 4001 without reason
  /close_empty   a close frame without payload, then the TCP close
  /abort         drop the TCP connection without a close frame
  /silent        send nothing and keep the connection open
  /sni           send the SNI name the TLS handshake carried ("none" without)
Prints "READY port=<n>" once listening.
"""
import argparse
import asyncio
import ssl
import sys

import websockets
from websockets.frames import OP_CLOSE, OP_CONT, OP_TEXT

SIZES = [0, 125, 126, 65535, 65536, 1 << 20]
last_sni = {"name": "none"}


def pattern(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


async def report_pong(ws, waiter, ok_text):
    """Sends `ok_text` once the client's pong arrived, "pong:missing" after 5 s without."""
    try:
        await asyncio.wait_for(waiter, 5)
        await ws.send(ok_text)
    except asyncio.TimeoutError:
        await ws.send("pong:missing")


async def handler(ws, path):
    if path == "/echo":
        async for msg in ws:
            await ws.send(msg)
    elif path == "/sizes":
        for n in SIZES:
            await ws.send(pattern(n, 7).hex()[:n])
            await ws.send(pattern(n, 3))
        await ws.wait_closed()
    elif path == "/fragmented":
        await ws.write_frame(False, OP_TEXT, b"frag-one|")
        waiter = await ws.ping(b"mid")
        await ws.write_frame(False, OP_CONT, b"frag-two|")
        await ws.write_frame(True, OP_CONT, b"frag-three")
        await report_pong(ws, waiter, "pong:mid")
        await ws.wait_closed()
    elif path == "/ping":
        waiter = await ws.ping(b"hello-ping")
        await report_pong(ws, waiter, "pong:ok")
        await ws.wait_closed()
    elif path == "/close_reason":
        await ws.close(1000, "bye")
    elif path == "/close_code":
        await ws.close(4001)
    elif path == "/close_empty":
        await ws.write_frame(True, OP_CLOSE, b"")
        await asyncio.sleep(0.2)
        ws.transport.close()
    elif path == "/abort":
        ws.transport.abort()
    elif path == "/silent":
        await asyncio.sleep(3600)
    elif path == "/sni":
        await ws.send(last_sni["name"])
        await ws.wait_closed()
    else:
        await ws.close(4004, "unknown path")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

        def on_sni(sslobj, name, context):
            last_sni["name"] = name if name else "none"

        ctx.sni_callback = on_sni
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, ping_interval=None,
                                max_size=None, close_timeout=1) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"READY port={port}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
