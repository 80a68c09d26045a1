"""Developer mode of the local fabric: `fabric.py dev [--port P] [--certs DIR] [--schemas DIR]`.

One HTTPS port on 127.0.0.1 that behaves like a friendly fabric and portal while
an integration is being built: it accepts every message, says what it received
(one line per message, the capability token masked, the record decoded when the
topic has a schema; a burst of messages to one topic shows its first ones, then one line for
the rest) and answers with a small JSON body. The wire is
fabric_core's; this file holds the routes and the terminal output.
tools/fabric/README.md documents the interface.
"""

import asyncio
import html
import io
import json
import logging
import os
import re
import secrets
import struct
import subprocess
import sys
import time
import urllib.parse
from collections import Counter

from fabric_core import Answer, Listener, serve_forever, text, tls_context

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
DEFAULT_PORT = 18441                 # the portal port tools/build.sh configures by default
PREFIX = "[fabric]"
PREVIEW_CHARS = 64                   # plain messages: this much of the body is shown
RECORD_CHARS = 2000                  # decoded records longer than this are cut in the output
# Topics that may name a file in the schemas folder (no path separators, no dot files).
SCHEMA_TOPIC = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]*$")
# A burst: messages to one topic, one after another, each within --burst-gap-ms of the one
# before (a batch of sendAsync). Its first BURST_SHOWN are shown in full, the rest as one line.
BURST_GAP_MS = 500
BURST_SHOWN = 2
# Header names whose values may be secrets, masked like the token.
SECRET_NAME = re.compile(r"token|secret|auth|key|pass|cookie|signature", re.I)


def default_certs() -> str:
    run_dir = os.environ.get("MIRVO_FABRIC_DIR") or os.path.join(REPO, "build", "fabric")
    return os.path.join(run_dir, "certs")


def add_arguments(parser):
    parser.add_argument("--port", type=int, metavar="N", default=DEFAULT_PORT,
                        help=f"HTTPS port on 127.0.0.1 (default {DEFAULT_PORT}; 0 picks a free one)")
    parser.add_argument("--certs", default=None, metavar="DIR",
                        help="certificate directory, made by certs.sh when missing "
                             "(default $MIRVO_FABRIC_DIR/certs, else build/fabric/certs)")
    parser.add_argument("--schemas", metavar="DIR", default=os.path.join(REPO, "examples", "schemas"),
                        help="folder of <topic>.avsc files used to decode messages "
                             "(default examples/schemas)")
    parser.add_argument("--status", type=int, metavar="N", default=200,
                        help="status of every message answer, 200-599 (default 200)")
    parser.add_argument("--delay-ms", type=float, metavar="MS", default=0.0,
                        help="wait this long before answering a message (default 0)")
    parser.add_argument("--burst-gap-ms", type=float, metavar="MS", default=BURST_GAP_MS,
                        help="messages to one topic at most this far apart are one burst: its first "
                             f"{BURST_SHOWN} are shown, the rest as one line (default {BURST_GAP_MS}; 0: none)")
    parser.add_argument("--pid-file", metavar="FILE", help="written once the port listens")


# --------------------------------------------------------------------------- output

def say(line: str):
    # Flushed line by line: the output is often interleaved with another program's.
    sys.stdout.write(f"{PREFIX} {line}\n")
    sys.stdout.flush()


def clock(t: float) -> str:
    return time.strftime("%H:%M:%S", time.localtime(t)) + f".{int(t * 1000) % 1000:03d}"


def mask(value: bytes) -> str:
    """A secret as shown: never any of its characters, only how long it is."""
    return f"****(len {len(value)})"


def preview(body: bytes, limit: int = PREVIEW_CHARS) -> str:
    """The start of a body as one printable, quoted line (bytes that are not UTF-8 as \\xNN)."""
    start = body[:limit * 4].decode("utf-8", "surrogateescape")
    out = []
    for c in start[:limit]:
        o = ord(c)
        if 0xDC80 <= o <= 0xDCFF:           # a byte that is not UTF-8
            out.append(f"\\x{o - 0xDC00:02x}")
        elif c in "\"\\":
            out.append("\\" + c)
        elif c in ESCAPES:
            out.append(ESCAPES[c])
        elif c.isprintable():
            out.append(c)
        else:
            out.append(f"\\x{o:02x}" if o < 0x100 else f"\\u{o:04x}")
    cut = len(start) > limit or len(body) > limit * 4
    return '"' + "".join(out) + '"' + ("…" if cut else "")


ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def short_float32(value):
    """A float32 value in the fewest digits that read back as the same float32."""
    if not isinstance(value, float) or value != value or value in (float("inf"), float("-inf")):
        return value
    for digits in range(1, 10):
        candidate = float(f"{value:.{digits}g}")
        if struct.unpack("<f", struct.pack("<f", candidate))[0] == value:
            return candidate
    return value


def plain(schema, datum):
    """A decoded datum as JSON-able values, guided by the schema (float32, bytes, unions)."""
    import avro.io
    kind = schema.type
    if kind in ("record", "error"):
        return {f.name: plain(f.type, datum.get(f.name)) for f in schema.fields}
    if kind == "array":
        return [plain(schema.items, x) for x in datum]
    if kind == "map":
        return {k: plain(schema.values, v) for k, v in datum.items()}
    if kind == "union":
        for branch in schema.schemas:
            if avro.io.validate(branch, datum):
                return plain(branch, datum)
        return datum
    if kind == "float":
        return short_float32(datum)
    if kind in ("bytes", "fixed") and isinstance(datum, bytes):
        return datum.decode("latin-1")      # Avro's JSON form of bytes: one char per byte
    return datum


def record_text(schema, datum) -> str:
    out = json.dumps(plain(schema, datum), ensure_ascii=False, default=str)
    if len(out) > RECORD_CHARS:
        out = out[:RECORD_CHARS] + f"… ({len(out) - RECORD_CHARS} more characters)"
    return out


# --------------------------------------------------------------------------- schemas

class Schemas:
    """<folder>/<topic>.avsc, parsed on first use and again when the file changes."""

    def __init__(self, folder: str):
        self.folder = os.path.abspath(folder)
        self.cache = {}             # topic -> (stat key, schema or None, error or None)

    def topics(self) -> list:
        try:
            return sorted(n[:-5] for n in os.listdir(self.folder) if n.endswith(".avsc"))
        except OSError:
            return []

    def lookup(self, topic: str):
        """(file name, schema, error): (None, None, None) when the topic has no schema."""
        if not SCHEMA_TOPIC.match(topic):
            return None, None, None
        name = topic + ".avsc"
        path = os.path.join(self.folder, name)
        try:
            st = os.stat(path)
        except OSError:
            self.cache.pop(topic, None)
            return None, None, None
        key = (st.st_mtime_ns, st.st_size)
        cached = self.cache.get(topic)
        if cached is None or cached[0] != key:
            schema, error = None, None
            try:
                import avro.schema
                with open(path, encoding="utf-8") as f:
                    schema = avro.schema.parse(f.read())
            except Exception as e:          # any parse failure is reported, never raised
                error = one_line(e)
            cached = self.cache[topic] = (key, schema, error)
        return name, cached[1], cached[2]


def one_line(e: Exception) -> str:
    message = " ".join(str(e).split()) or "no details"
    # python-avro appends both schemas in full to resolution errors: the file is at hand
    message = message.split(" Writer's Schema:", 1)[0]
    return f"{type(e).__name__}: {message}"


class BodyTooShort(Exception):
    pass


class ExactReader(io.BytesIO):
    """The body for the decoder: a read past its end says so plainly."""

    def read(self, n=-1):
        at = self.tell()
        chunk = super().read(n)
        if n is not None and n > 0 and len(chunk) < n:
            raise BodyTooShort(f"the body ends before the record does (a value at byte {at} "
                               f"needs {n} bytes, {len(chunk)} left)")
        return chunk


def decode(schema, body: bytes):
    """The record in `body` (the bare Avro binary encoding, nothing around it).

    Returns (datum, None) or (None, reason)."""
    import avro.io
    reader = ExactReader(body)
    try:
        datum = avro.io.DatumReader(schema).read(avro.io.BinaryDecoder(reader))
    except BodyTooShort as e:
        return None, str(e)
    except Exception as e:
        return None, f"{one_line(e)} (stopped at byte {reader.tell()} of {len(body)})"
    left = len(body) - reader.tell()
    if left:
        return None, (f"the record ends at byte {reader.tell()} but the body has {left} more "
                      f"byte{'s' if left != 1 else ''} (another schema, or not Avro?)")
    return datum, None


# --------------------------------------------------------------------------- routes

def json_answer(status: int, payload: dict, extra_headers=()) -> Answer:
    body = b"" if status in (204, 304) else json.dumps(payload).encode()
    return Answer(status=status, body=body, keep_alive=True,
                  headers=[("Content-Type", "application/json"), *extra_headers])


class DevFabric:
    def __init__(self, port: int, schemas: Schemas, status: int = 200, delay_ms: float = 0.0,
                 burst_gap_ms: float = BURST_GAP_MS):
        self.port = port
        self.schemas = schemas
        self.status = status
        self.delay_s = delay_ms / 1000.0
        self.run_id = secrets.token_hex(3)
        self.messages = Counter()   # topic -> messages received
        self.bytes = 0
        self.onboardings = 0
        self.other = 0
        self.listener = None
        self.burst = None           # the messages of the current burst not shown one by one
        self.burst_gap_s = burst_gap_ms / 1000.0

    @property
    def origin(self) -> str:
        return f"https://127.0.0.1:{self.port}"

    async def handle(self, req) -> Answer:
        path, method = text(req.path), text(req.method)
        if not req.complete:
            expected = text(req.header(b"content-length") or b"?")
            say(f"{clock(req.time)} {method} {text(req.target)}: the client left after "
                f"{len(req.body)} of {expected} body bytes, no answer")
            return None
        if path.startswith("/fabric/") and path[len("/fabric/"):].lstrip("/"):
            if method != "POST":
                return self.refuse(req, 405, "messages are sent with POST", [("Allow", "POST")])
            return self.message(req, path[len("/fabric/"):].lstrip("/"))
        if path == "/merchant_onboarding":
            if method != "POST":
                return self.refuse(req, 405, "onboarding is a POST", [("Allow", "POST")])
            return self.onboarding(req)
        if path == "/signup" and method in ("GET", "HEAD"):
            return self.signup(req)
        return self.refuse(req, 404, "no such endpoint: messages go to POST /fabric/<topic>, "
                                     "onboarding to POST /merchant_onboarding")

    def refuse(self, req, status, why, extra_headers=()) -> Answer:
        self.end_burst()
        self.other += 1
        hint = ""
        if status == 404 and text(req.method) == "POST":
            hint = f" (is the fabric URL {self.origin}/fabric/ ?)"
        say(f"{clock(req.time)} {text(req.method)} {text(req.target)} -> {status}: {why}{hint}")
        return json_answer(status, {"status": "error", "error": why}, extra_headers)

    def message(self, req, topic: str) -> Answer:
        n = sum(self.messages.values()) + 1
        self.messages[topic] += 1
        self.bytes += len(req.body)
        msg_id = f"dev-{self.run_id}-{n:06d}"
        answer = self.message_answer(topic, len(req.body), msg_id)
        if self.in_burst(topic, req.time, n, req.body):
            req.on_outcome = self.outcome_reporter(n)
            return answer
        shown = [f"Content-Type: {show(req.header(b'content-type'))}",
                 f"X-MV-SCHEMA-VERSION: {show(req.header(b'x-mv-schema-version'))}"]
        for name, value in req.headers:
            low = name.lower()
            if low.startswith(b"x-") and low != b"x-mv-schema-version":
                shown.append(f"{text(name)}: {mask(value) if SECRET_NAME.search(text(name)) else text(value)}")
        token = req.header(b"authorization")
        shown.append(f"Authorization: {mask(token) if token is not None else '(missing)'}")
        answer_note = f"-> {self.status}"
        if self.delay_s:
            answer_note += f" after {self.delay_s * 1000:g} ms"
        where = "" if text(req.target) == f"/fabric/{topic}" else f" (as {text(req.target)})"
        say(f"{clock(req.time)} #{n} {topic}{where} {len(req.body)} B {answer_note} | "
            + " | ".join(shown) + f" | id {msg_id}")
        try:
            detail = self.describe(topic, req.body)
        except Exception as e:      # odd data must not cost the answer
            detail = f"not shown: {one_line(e)}"
        say("    " + detail)

        req.on_outcome = self.outcome_reporter(n)
        return answer

    def outcome_reporter(self, n: int):
        def outcome(result):
            if result != "answered":
                self.end_burst()
                say(f"{clock(time.time())} #{n} not answered: {result.replace('_', ' ')}")
        return outcome

    def message_answer(self, topic: str, size: int, msg_id: str) -> Answer:
        payload = {"status": "accepted" if 200 <= self.status < 300 else "rejected",
                   "topic": topic, "bytes": size, "id": msg_id}
        if not 200 <= self.status < 300:
            payload["error"] = f"the dev fabric answers {self.status} (--status {self.status})"
        answer = json_answer(self.status, payload)
        answer.delay_s = self.delay_s
        return answer

    def in_burst(self, topic: str, when: float, n: int, body: bytes) -> bool:
        """Counts the message into the current burst (True: not to be shown on its own), or
        starts a new one."""
        b = self.burst
        if b is None or b["topic"] != topic or when - b["last"] > self.burst_gap_s:
            self.end_burst()
            self.burst = b = {"topic": topic, "first": when, "last": when, "seen": 0, "held": 0,
                              "from": 0, "to": 0, "bytes": 0, "undecoded": 0, "timer": None}
        b["seen"] += 1
        b["last"] = when
        if b["seen"] <= BURST_SHOWN or self.burst_gap_s <= 0:
            return False
        if not b["held"]:
            b["from"] = n
        b["held"] += 1
        b["to"] = n
        b["bytes"] += len(body)
        name, schema, _ = self.schemas.lookup(topic)
        if schema is not None and decode(schema, body)[1]:
            b["undecoded"] += 1
        if b["timer"] is None:
            b["timer"] = asyncio.get_running_loop().call_later(self.burst_gap_s, self.burst_idle)
        return True

    def burst_idle(self):
        b = self.burst
        if b is None:
            return
        left = b["last"] + self.burst_gap_s - time.time()
        if left > 0:
            b["timer"] = asyncio.get_running_loop().call_later(left, self.burst_idle)
            return
        b["timer"] = None
        self.end_burst()

    def end_burst(self):
        """Prints the one line for the held messages of the burst, if any."""
        b, self.burst = self.burst, None
        if b is None:
            return
        if b["timer"] is not None:
            b["timer"].cancel()
        if not b["held"]:
            return
        held = b["held"]
        undecoded = f", {b['undecoded']} not decoded" if b["undecoded"] else ""
        say(f"{clock(b['last'])} #{b['from']}-#{b['to']} {b['topic']}: {held} more message{'s' if held != 1 else ''}"
            f" of this burst ({b['seen']} in {b['last'] - b['first']:.2f} s), {b['bytes']} B, "
            f"each -> {self.status}{undecoded}")

    def describe(self, topic: str, body: bytes) -> str:
        name, schema, error = self.schemas.lookup(topic)
        if name is None:
            return f"text {preview(body)} (no {topic}.avsc)" if SCHEMA_TOPIC.match(topic) \
                else f"text {preview(body)}"
        if schema is None:
            return f"not decoded: {name} does not parse: {error}; body {preview(body)}"
        datum, reason = decode(schema, body)
        if reason:
            return f"not decoded with {name}: {reason}; body {preview(body)}"
        return f"record ({name}) {record_text(schema, datum)}"

    def onboarding(self, req) -> Answer:
        self.end_burst()
        self.onboardings += 1
        form = urllib.parse.parse_qs(text(req.body), keep_blank_values=True)
        problem, info = None, None
        if "onboarding_info" not in form:
            problem = "the form has no onboarding_info field"
        else:
            try:
                info = json.loads(form["onboarding_info"][0])
            except ValueError as e:
                problem = f"onboarding_info is not JSON ({e})"
            else:
                if not isinstance(info, dict) or not isinstance(info.get("target_capability_name"), str):
                    problem = "onboarding_info has no string target_capability_name"
        token = req.header(b"authorization")
        auth = f" | Authorization: {mask(token)}" if token is not None else ""
        if problem:
            say(f"{clock(req.time)} onboarding -> 400: {problem}; body {preview(req.body)}{auth}")
            return json_answer(400, {"status": "error", "error": problem})
        name = info["target_capability_name"]
        location = f"{self.origin}/signup?" + urllib.parse.urlencode({"capability": name})
        say(f"{clock(req.time)} onboarding {json.dumps(info, ensure_ascii=False)}{auth} "
            f"-> 302 {location}")
        answer = json_answer(302, {"status": "redirect", "location": location},
                             [("Location", location)])
        return answer

    def signup(self, req) -> Answer:
        query = urllib.parse.parse_qs(text(req.target).partition("?")[2])
        name = query.get("capability", [""])[0]
        self.end_burst()
        say(f"{clock(req.time)} signup page for capability {json.dumps(name, ensure_ascii=False)}")
        page = SIGNUP_PAGE.format(name=html.escape(name) or "<em>(none given)</em>",
                                  origin=html.escape(self.origin))
        return Answer(status=200, body=page.encode(), keep_alive=True,
                      headers=[("Content-Type", "text/html; charset=utf-8")])

    def summary(self) -> str:
        self.end_burst()
        total = sum(self.messages.values())
        per_topic = ", ".join(f"{t} {c}" for t, c in self.messages.most_common())
        return (f"stopped: {total} message{'s' if total != 1 else ''} received"
                + (f" ({per_topic}; {self.bytes} bytes)" if total else "")
                + f", {self.onboardings} onboarding request{'s' if self.onboardings != 1 else ''}"
                + (f", {self.other} other request{'s' if self.other != 1 else ''}" if self.other else ""))


def show(value) -> str:
    return "(missing)" if value is None else text(value)


SIGNUP_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>mirvo dev fabric: sign up</title>
<style>body{{font-family:sans-serif;max-width:40em;margin:3em auto;line-height:1.5}}</style></head>
<body><h1>Sign up for a capability</h1>
<p>Capability: <strong>{name}</strong></p>
<p>This is the local development fabric ({origin}) standing in for the developer portal.
On the real portal the merchant signs in here and grants the capability; nothing is
registered locally.</p>
</body></html>
"""


# --------------------------------------------------------------------------- start and stop

def make_certs(certs: str):
    result = subprocess.run([os.path.join(HERE, "certs.sh"), certs], capture_output=True, text=True)
    for line in (result.stdout + result.stderr).splitlines():
        say(line)
    if result.returncode != 0:
        raise SystemExit(f"{PREFIX} could not make certificates in {certs}")


def banner(fabric: DevFabric, certs: str, schemas: Schemas):
    ca = os.path.join(certs, "ca.pem")
    url = f"{fabric.origin}/fabric/"
    portal = f"{fabric.origin}/merchant_onboarding"
    options = f"--with-mirvo-cafile={ca} --with-mirvo-sandbox-url={url} --with-mirvo-portal-url={portal}"
    topics = schemas.topics()
    answers = f"status {fabric.status}" + (f" after {fabric.delay_s * 1000:g} ms" if fabric.delay_s else "")
    for line in (
        f"mirvo dev fabric on {fabric.origin} (pid {os.getpid()})",
        f"  fabric URL   {url}   new Mirvo('{url}', $fabricToken, $capabilityToken)",
        f"  onboarding   POST {portal} -> 302 {fabric.origin}/signup?capability=<name>",
        f"  CA           {ca}",
        f"  build        tools/build.sh nts {options}",
        f"               (phpize; ./configure {options}; make)",
        f"  try          curl --cacert {ca} --data-binary hello {url}greetings",
        f"  schemas      {schemas.folder}: " + (", ".join(topics) if topics else "none"),
        f"  answers      {answers} (--status, --delay-ms); Ctrl-C stops",
    ):
        say(line)


def run(args) -> int:
    if not 200 <= args.status <= 599:
        raise SystemExit(f"{PREFIX} --status must be 200-599, not {args.status}")
    if args.delay_ms < 0:
        raise SystemExit(f"{PREFIX} --delay-ms must not be negative")
    # fabric_core reports bad requests through logging
    logging.basicConfig(level=logging.INFO, format=f"{PREFIX} %(message)s", stream=sys.stdout)
    certs = os.path.abspath(args.certs or default_certs())
    schemas = Schemas(args.schemas)
    fabric = DevFabric(args.port, schemas, args.status, args.delay_ms, args.burst_gap_ms)
    started = False
    try:
        make_certs(certs)
        fabric.listener = Listener("dev", "127.0.0.1", args.port, fabric.handle,
                                   tls_context(os.path.join(certs, "good.pem"),
                                               os.path.join(certs, "good.key")))

        def ready():
            nonlocal started
            started = True
            fabric.port = fabric.listener.server.sockets[0].getsockname()[1]
            fabric.listener.port = fabric.port
            banner(fabric, certs, schemas)
            if args.pid_file:
                with open(args.pid_file + ".tmp", "w") as f:
                    f.write(f"{os.getpid()}\n")
                os.replace(args.pid_file + ".tmp", args.pid_file)
        try:
            asyncio.run(serve_forever([fabric.listener], ready))
        except SystemExit as e:
            if started or not isinstance(e.code, str):
                raise
            raise SystemExit(f"{PREFIX} {e.code.removeprefix('fabric: ')}\n{PREFIX} another "
                             f"fabric on that port? (a test fabric holds its port base to base+5, "
                             f"18440-18445 by default) "
                             f"Pick one with --port.")
    except KeyboardInterrupt:       # Ctrl-C outside the event loop (start-up, shutdown)
        pass
    finally:
        if args.pid_file and started:
            try:
                os.unlink(args.pid_file)
            except OSError:
                pass
    if sys.stdout.isatty():
        sys.stdout.write("\n")      # past the "^C" the terminal echoed
    say(fabric.summary())
    return 0
