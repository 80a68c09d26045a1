"""Server core of the local fabric: HTTP/1.1 over TLS (or plain TCP) on asyncio.

Owns the wire: reading a request exactly as sent (head bytes, header lines in
order, Content-Length or chunked body), writing a scripted answer (status,
headers, streamed body, delay, stall, drop, TCP reset), the listeners (HTTPS,
plain HTTP, a port that breaks the TLS handshake) and connection statistics.
It knows nothing of scenarios or recording: a mode (test now, dev later) gives
each listener a handler `async handler(request) -> Answer` and decides there.
Standard library only; run with /usr/bin/python3 (3.11).
"""

import asyncio
import fcntl
import http
import itertools
import logging
import socket
import ssl
import struct
import termios
import time
from dataclasses import dataclass, field

log = logging.getLogger("fabric")

HEAD_LIMIT = 8 * 1024 * 1024   # longest request head accepted (and StreamReader limit)
REQUEST_TIMEOUT_S = 120        # a request (head and body) must arrive within this
CLOSE_TIMEOUT_S = 5            # TLS close_notify exchange before giving up
FLUSH_TIMEOUT_S = 2            # sent bytes not being acknowledged before a reset: give up after this
DRAIN_STALL_S = 60             # an answer's last bytes not being read before the close: give up after this
CHUNK = 64 * 1024
# Body pattern of `body_size` answers: byte i is PATTERN[i % 64], so a 64 KiB chunk
# always starts at pattern offset 0 (tests/fabric.inc's fabric_pattern() mirrors it).
PATTERN = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_"


def text(raw: bytes) -> str:
    """Bytes as JSON-able text: UTF-8 when valid, else Latin-1 (exact bytes are kept elsewhere)."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


# --------------------------------------------------------------------------- requests

class BadRequest(Exception):
    pass


@dataclass
class Request:
    conn: "Conn"
    head: bytes                     # raw head as received, request line to the empty line
    request_line: bytes
    method: bytes
    target: bytes                   # request target exactly as sent (path and query)
    version: bytes
    headers: list                   # [(name bytes, value bytes)] in order, duplicates kept
    body: bytes = b""
    framing: str = "none"           # "none", "content-length" or "chunked"
    complete: bool = True           # False: the client went away before the whole body
    continue_sent: bool = False     # a "100 Continue" was sent for Expect: 100-continue
    time: float = field(default_factory=time.time)
    on_outcome: object = None       # set by a handler: called with the answer's outcome

    def header(self, name: bytes):
        """Last value of a header (case-insensitive name), or None."""
        name = name.lower()
        found = None
        for n, v in self.headers:
            if n.lower() == name:
                found = v
        return found

    @property
    def path(self) -> bytes:
        return self.target.split(b"?", 1)[0]


def parse_head(head: bytes):
    lines = head[:-4].split(b"\r\n")
    parts = lines[0].split(b" ")
    if len(parts) != 3 or not parts[0] or not parts[1]:
        raise BadRequest("malformed request line")
    headers = []
    for line in lines[1:]:
        if line[:1] in (b" ", b"\t") and headers:      # obsolete line folding
            name, value = headers[-1]
            headers[-1] = (name, value + b" " + line.strip(b" \t"))
            continue
        name, colon, value = line.partition(b":")
        if not colon or not name:
            raise BadRequest("header line without a name and colon")
        headers.append((name, value.strip(b" \t")))
    return lines[0], parts, headers


async def read_chunked(reader) -> bytes:
    body = bytearray()
    while True:
        size_line = await reader.readuntil(b"\r\n")
        try:
            size = int(size_line.split(b";", 1)[0].strip(), 16)
        except ValueError:
            raise BadRequest("malformed chunk size")
        if size == 0:
            while (await reader.readuntil(b"\r\n")) != b"\r\n":   # trailers: dropped
                pass
            return bytes(body)
        body += await reader.readexactly(size)
        if await reader.readexactly(2) != b"\r\n":
            raise BadRequest("chunk not followed by CRLF")


async def read_request(conn: "Conn"):
    """Next request on the connection; None on a clean end between requests.

    Raises BadRequest for what cannot be parsed. A body cut short by the client
    gives a Request with complete=False (and the bytes that did arrive)."""
    reader = conn.reader
    head = b""
    while not head:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError as e:
            if not e.partial.strip(b"\r\n"):
                return None
            raise BadRequest("connection ended inside the request head")
        except asyncio.LimitOverrunError:
            raise BadRequest("request head too large")
        head = head.lstrip(b"\r\n")     # stray CRLFs between requests are not part of a head
    request_line, (method, target, version), headers = parse_head(head)
    req = Request(conn, head, request_line, method, target, version, headers)

    te = req.header(b"transfer-encoding")
    lengths = {v for n, v in headers if n.lower() == b"content-length"}
    chunked = te is not None and b"chunked" in te.lower()
    if not chunked and lengths:
        if len(lengths) != 1 or not next(iter(lengths)).isdigit():
            raise BadRequest("invalid Content-Length")
    length = int(next(iter(lengths))) if lengths and not chunked else 0

    expect = req.header(b"expect")
    if expect is not None and expect.lower() == b"100-continue" and (chunked or length):
        conn.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        req.continue_sent = True
    try:
        if chunked:
            req.framing = "chunked"
            req.body = await read_chunked(reader)
        elif lengths:
            req.framing = "content-length"
            req.body = await reader.readexactly(length)
    except asyncio.IncompleteReadError as e:
        req.body, req.complete = e.partial, False
    except (ConnectionError, ssl.SSLError):
        req.complete = False
    return req


# --------------------------------------------------------------------------- answers

@dataclass
class Answer:
    """What to send back for one request, and how (the scripting of the test mode)."""
    status: int = 200
    reason: str = None              # None: the standard phrase
    headers: list = field(default_factory=lambda: [("Content-Type", "application/json")])
    body: bytes = b'{"status":"accepted"}'
    body_size: int = None           # not None: that many PATTERN bytes instead of `body`
    delay_s: float = 0.0
    drop: bool = False              # close (FIN, TLS close_notify) without any response
    drop_reset: bool = False        # reset the connection without any response
    reset_after_bytes: int = None   # head, then this many body bytes, then a TCP reset
    stall_s: float = 0.0            # pause between head and body (ends early if client leaves)
    keep_alive: bool = False
    idle_close_s: float = None      # keep-alive: close when no next request starts within this
    close_after: int = None         # keep-alive: close, unannounced, once the connection served this many

    def body_length(self) -> int:
        return self.body_size if self.body_size is not None else len(self.body)

    def head_bytes(self, keep_alive: bool, send_length: bool) -> bytes:
        reason = self.reason
        if reason is None:
            try:
                reason = http.HTTPStatus(self.status).phrase
            except ValueError:
                reason = "Unknown"
        lines = [f"HTTP/1.1 {self.status} {reason}".encode()]
        names = set()
        for name, value in self.headers:
            names.add(name.lower())
            lines.append(f"{name}: {value}".encode())
        if send_length and "content-length" not in names and "transfer-encoding" not in names:
            lines.append(b"Content-Length: %d" % self.body_length())
        if "connection" not in names:
            lines.append(b"Connection: keep-alive" if keep_alive else b"Connection: close")
        return b"\r\n".join(lines) + b"\r\n\r\n"

    def body_chunks(self, limit: int = None):
        """The body in chunks of at most CHUNK bytes, cut after `limit` bytes if given."""
        total = self.body_length() if limit is None else min(limit, self.body_length())
        if self.body_size is None:
            for start in range(0, total, CHUNK):
                yield self.body[start:min(start + CHUNK, total)]
            return
        block = PATTERN * (CHUNK // len(PATTERN))
        sent = 0
        while sent < total:
            n = min(CHUNK, total - sent)
            yield block[:n]
            sent += n


# --------------------------------------------------------------------------- connections

class Conn:
    """One accepted connection, with the small wire operations an answer needs."""

    serials = itertools.count(1)

    def __init__(self, listener, reader, writer):
        self.listener = listener
        self.reader = reader
        self.writer = writer
        self.serial = next(Conn.serials)
        self.requests = 0               # requests read so far on this connection
        self.reusable = True            # False once bytes arrived that we had to consume

    @property
    def port(self) -> int:
        return self.listener.port

    def _socket(self):
        return self.writer.get_extra_info("socket")

    async def drain(self):
        await self.writer.drain()

    async def flush_to_peer(self, stall_s: float = FLUSH_TIMEOUT_S):
        """Wait until every written byte has left asyncio's and TLS's buffers and been
        acknowledged by the peer, so that a reset or close does not discard it. A slow reader
        gets all the time it needs: this gives up only after `stall_s` without progress."""
        transport = self.writer.transport
        inner = getattr(getattr(transport, "_ssl_protocol", None), "_transport", None)
        sock = self._socket()
        buf = bytearray(4)
        least, since, pause = None, time.monotonic(), 0.002
        while not transport.is_closing():
            pending = transport.get_write_buffer_size()
            if inner is not None:
                pending += inner.get_write_buffer_size()
            if pending == 0 and sock is not None:
                try:
                    fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, buf)
                    pending = struct.unpack("i", buf)[0]
                except OSError:
                    return
            if pending == 0:
                return
            now = time.monotonic()
            if least is None or pending < least:
                least, since = pending, now
            elif now - since >= stall_s:
                return
            await asyncio.sleep(pause)
            pause = min(pause * 2, 0.05)

    async def reset(self):
        """Abort with SO_LINGER 0: the peer gets a TCP RST, not a FIN or close_notify."""
        await self.flush_to_peer()
        sock = self._socket()
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.writer.transport.abort()

    async def close(self):
        """Graceful close (TLS close_notify, then FIN), bounded. The answer's bytes still
        buffered here reach a slow reader first: abort() would discard them."""
        try:
            await self.flush_to_peer(DRAIN_STALL_S)
            self.writer.close()
            await asyncio.wait_for(self.writer.wait_closed(), CLOSE_TIMEOUT_S)
        except (asyncio.TimeoutError, OSError, ssl.SSLError):
            self.writer.transport.abort()

    async def wait_readable(self, seconds: float) -> bool:
        """Wait up to `seconds` for the client's next bytes (or its close); False when none came."""
        if self.reader._buffer or self.reader.at_eof():
            return True
        try:
            # StreamReader has no public wait for data; _wait_for_data is what read() uses.
            await asyncio.wait_for(self.reader._wait_for_data("wait_readable"), seconds)
        except asyncio.TimeoutError:
            return False
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        return True

    async def wait_gone(self, seconds: float) -> bool:
        """Sleep up to `seconds`; True as soon as the client closes or resets."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                data = await asyncio.wait_for(self.reader.read(CHUNK), left)
            except asyncio.TimeoutError:
                return False
            except (ConnectionError, ssl.SSLError, OSError):
                return True
            if not data:
                return True
            self.reusable = False       # pipelined bytes consumed: no further request here
        return False


async def send_answer(conn: Conn, answer: Answer, req: Request = None) -> tuple:
    """Carry out `answer` on `conn`. Returns (outcome, keep_connection_open)."""
    try:
        if answer.delay_s:
            await asyncio.sleep(answer.delay_s)
        if answer.drop:
            await conn.close()
            return "dropped", False
        if answer.drop_reset:
            await conn.reset()
            return "reset", False
        client_close = req is None or (req.header(b"connection") or b"").lower() == b"close"
        keep = answer.keep_alive and not client_close
        # RFC 9110: no Content-Length on 1xx and 204 answers
        send_length = answer.status >= 200 and answer.status != 204
        conn.writer.write(answer.head_bytes(keep, send_length))
        await conn.drain()
        if answer.stall_s and await conn.wait_gone(answer.stall_s):
            conn.writer.transport.abort()
            return "client_gone", False
        if req is None or req.method != b"HEAD":
            for chunk in answer.body_chunks(answer.reset_after_bytes):
                conn.writer.write(chunk)
                await conn.drain()
        if answer.reset_after_bytes is not None:
            await conn.reset()
            return "reset", False
        return "answered", keep and conn.reusable
    except (ConnectionError, ssl.SSLError, OSError):
        conn.writer.transport.abort()
        return "client_gone", False


# --------------------------------------------------------------------------- listeners

class Listener:
    """One port: a name ("good", "control", ...), TLS or not, and its handler.

    kind "http" serves requests, "badtls" breaks every TLS handshake, "refuse" only
    holds the port so that connections to it are refused."""

    def __init__(self, name, host, port, handler=None, ssl_context=None, kind="http"):
        self.name, self.host, self.port = name, host, port
        self.handler, self.ssl_context, self.kind = handler, ssl_context, kind
        self.accepted = 0
        self.active = 0
        self.max_active = 0
        self.server = None
        self.conns = set()          # open connections, aborted at shutdown

    def stats(self) -> dict:
        return {"port": self.port, "tls": self.ssl_context is not None, "accepted": self.accepted,
                "active": self.active, "max_active": self.max_active}

    async def start(self):
        if self.kind == "refuse":
            # Bound but never listening: the port stays ours and every connect is refused.
            self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                self.server.bind((self.host, self.port))
            except OSError as e:
                raise SystemExit(f"fabric: cannot bind {self.host}:{self.port} ({self.name}): {e}")
            return
        serve = self._serve_badtls if self.kind == "badtls" else self._serve_http
        try:
            self.server = await asyncio.start_server(
                serve, self.host, self.port, ssl=self.ssl_context, limit=HEAD_LIMIT,
                backlog=2048, reuse_address=True)
        except OSError as e:
            raise SystemExit(f"fabric: cannot listen on {self.host}:{self.port} ({self.name}): {e}")

    def stop(self):
        self.server.close()
        for writer in list(self.conns):
            writer.transport.abort()

    async def _serve_badtls(self, reader, writer):
        """Let the client start its handshake, answer with bytes that are no TLS record, close."""
        self._opened(writer)
        try:
            try:
                await asyncio.wait_for(reader.read(4096), 2)
            except (asyncio.TimeoutError, OSError):
                pass
            writer.write(b"this is not TLS, the handshake stops here\r\n")
            await writer.drain()
            writer.close()
            await asyncio.wait_for(writer.wait_closed(), CLOSE_TIMEOUT_S)
        except (asyncio.TimeoutError, OSError):
            writer.transport.abort()
        finally:
            self._closed(writer)

    async def _serve_http(self, reader, writer):
        conn = Conn(self, reader, writer)
        self._opened(writer)
        idle_s = None                   # set by the last answer: wait this long for the next request
        try:
            while True:
                try:
                    if idle_s is not None and not await conn.wait_readable(idle_s):
                        break           # idle: closed with close_notify and FIN, as servers do
                    req = await asyncio.wait_for(read_request(conn), REQUEST_TIMEOUT_S)
                except BadRequest as e:
                    log.info("%s:%d conn %d: bad request: %s", self.name, self.port, conn.serial, e)
                    bad = Answer(status=400, body=(str(e) + "\n").encode(),
                                 headers=[("Content-Type", "text/plain")])
                    await send_answer(conn, bad)
                    break
                except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError,
                        ssl.SSLError, OSError):
                    break
                if req is None:
                    break
                conn.requests += 1
                answer = await self.handler(req)
                if not req.complete or answer is None:
                    break
                outcome, keep = await send_answer(conn, answer, req)
                if req.on_outcome is not None:
                    req.on_outcome(outcome)
                if not keep:
                    break
                if answer.close_after is not None and conn.requests >= answer.close_after:
                    break           # the answer said keep-alive: the client finds out by itself
                idle_s = answer.idle_close_s
        except Exception:
            log.exception("%s:%d conn %d: internal error", self.name, self.port, conn.serial)
        finally:
            if not writer.transport.is_closing():
                await conn.close()
            self._closed(writer)

    def _opened(self, writer):
        self.accepted += 1
        self.active += 1
        self.max_active = max(self.max_active, self.active)
        self.conns.add(writer)

    def _closed(self, writer):
        self.active -= 1
        self.conns.discard(writer)


def tls_context(cert: str, key: str) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def quiet_exception_handler(loop, context):
    """Handshake failures and resets are normal here (that is what the odd ports are for)."""
    exc = context.get("exception")
    if isinstance(exc, (ConnectionError, ssl.SSLError, asyncio.TimeoutError)):
        log.debug("%s: %r", context.get("message"), exc)
        return
    loop.default_exception_handler(context)


async def serve_forever(listeners, on_ready=None):
    """Start every listener, call on_ready(), run until cancelled or SIGTERM/SIGINT."""
    import signal
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(quiet_exception_handler)
    for listener in listeners:
        await listener.start()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if on_ready:
        on_ready()
    await stop.wait()
    for listener in listeners:
        listener.stop()
