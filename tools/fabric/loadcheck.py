#!/usr/bin/python3
"""Concurrency check of a running fabric: loadcheck.py CA_PEM [N] [PORT_BASE].

Opens N (default 600) TLS connections to the good port at once, each posting one
message to a scenario that delays its answer by 3 s, so that all N are open
together; then checks every answer, the recorded count and the server's
max_active. Exit status 0 when all N succeeded. Loopback only, bounded by N.
"""

import asyncio
import json
import ssl
import sys
import time
import urllib.request

DELAY_MS = 3000


def control(base, path, data=None):
    req = urllib.request.Request(f"http://127.0.0.1:{base}{path}", data=data)
    with urllib.request.urlopen(req, timeout=30) as reply:
        return json.load(reply)


async def post(base, ctx, sid, i):
    reader, writer = await asyncio.open_connection("127.0.0.1", base + 1, ssl=ctx)
    body = b"message %d \0 with a NUL" % i
    writer.write(b"POST /s/%s/load HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: avro/binary\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (sid.encode(), len(body), body))
    await writer.drain()
    reply = await reader.read()
    writer.close()
    return reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(b"\r\n\r\nok")


async def main():
    ca = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    base = int(sys.argv[3]) if len(sys.argv) > 3 else 18440
    sid = control(base, "/scenario", json.dumps({"delay_ms": DELAY_MS, "body": "ok"}).encode())["id"]
    ctx = ssl.create_default_context(cafile=ca)
    before = control(base, "/stats")["good"]["accepted"]
    start = time.monotonic()
    results = await asyncio.gather(*(post(base, ctx, sid, i) for i in range(n)), return_exceptions=True)
    elapsed = time.monotonic() - start
    ok = sum(1 for r in results if r is True)
    errors = [repr(r) for r in results if r is not True][:3]
    stats = control(base, "/stats")["good"]
    recorded = control(base, f"/count/{sid}")["count"]
    print(f"loadcheck: {ok}/{n} concurrent TLS posts answered in {elapsed:.2f} s "
          f"({DELAY_MS / 1000:.0f} s of it the scripted delay); recorded {recorded}; "
          f"server accepted {stats['accepted'] - before}, max_active {stats['max_active']}"
          + (f"; errors: {errors}" if errors else ""))
    return 0 if ok == n and recorded == n and stats["max_active"] >= n else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
