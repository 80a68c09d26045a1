#!/usr/bin/python3
"""Local fabric for mirvo's tests: `fabric.py test --certs DIR [--port-base B]`.

Test mode, all on 127.0.0.1: B plain-HTTP control API, B+1 HTTPS (good.pem),
B+2 HTTPS (wronghost.pem), B+3 HTTPS (selfsigned.pem), B+4 breaks the TLS
handshake, B+5 is held but refuses connections. Requests on the HTTPS ports are routed to a scenario (by /s/<id>
prefix or a bound exact path), recorded exactly, then answered as scripted.
The wire is fabric_core's; this file holds the scenarios, the recorder and the
control API. tools/fabric/README.md documents the interface.

`fabric.py dev [--port P] ...` is the developer mode (devfabric.py): one HTTPS port
that accepts every message and prints what it received.
"""

import argparse
import asyncio
import base64
import binascii
import collections
import json
import logging
import os
import re
import resource
import secrets
import socket
import string
import struct
import sys

sys.dont_write_bytecode = True     # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fabric_core import HEAD_LIMIT, Answer, Listener, parse_head, serve_forever, text, tls_context  # noqa: E402

log = logging.getLogger("fabric")

DEFAULT_ID = "_default"
DEFAULT_KEEP = 10000             # unrouted requests kept (the newest)
ID_ALPHABET = string.ascii_lowercase + string.digits
ID_LENGTH = 8
# Fixed-length ids, so "/s/<id>" followed by anything (even a topic glued on
# without a slash) still names the scenario.
SCENARIO_PATH = re.compile(rb"^/s/([a-z0-9]{%d})" % ID_LENGTH)


# --------------------------------------------------------------------------- scenarios

class SpecError(ValueError):
    pass


def _want(plan, key, types, check=None, what=None):
    value = plan[key]
    if isinstance(value, bool) and bool not in types:
        raise SpecError(f"{key}: expected {what or types[0].__name__}, got a boolean")
    if not isinstance(value, types):
        raise SpecError(f"{key}: expected {what or types[0].__name__}, got {type(value).__name__}")
    if check is not None and not check(value):
        raise SpecError(f"{key}: value {value!r} out of range")
    return value


def answer_from_plan(plan: dict) -> Answer:
    """Validate a scenario object (see README.md) and turn it into an Answer."""
    known = {"status", "reason", "headers", "no_content_type", "body", "body_b64", "body_size",
             "delay_ms", "reset_after_bytes", "drop", "drop_reset", "stall_after_headers_ms",
             "extra_header_count", "extra_header_value", "keep_alive", "idle_close_ms",
             "close_after_requests", "path", "times", "then", "drop_repeats"}
    unknown = sorted(set(plan) - known)
    if unknown:
        raise SpecError("unknown key(s): " + ", ".join(unknown))
    bodies = [k for k in ("body", "body_b64", "body_size") if k in plan]
    if len(bodies) > 1:
        raise SpecError("give at most one of body, body_b64, body_size")
    nonneg = lambda v: v >= 0   # noqa: E731
    a = Answer()
    if "status" in plan:
        a.status = _want(plan, "status", (int,), lambda v: 100 <= v <= 999)
    if "reason" in plan:
        a.reason = _want(plan, "reason", (str,))
    if "headers" in plan:
        headers = _want(plan, "headers", (list,))
        for pair in headers:
            if (not isinstance(pair, list) or len(pair) != 2
                    or not all(isinstance(x, str) for x in pair)):
                raise SpecError("headers: expected a list of [name, value] string pairs")
        a.headers = [tuple(p) for p in headers]
    if "no_content_type" in plan and _want(plan, "no_content_type", (bool,)):
        a.headers = [h for h in a.headers if h[0].lower() != "content-type"]
    if "extra_header_count" in plan:
        n = _want(plan, "extra_header_count", (int,), nonneg)
        value = plan.get("extra_header_value", None)
        if value is not None and not isinstance(value, str):
            raise SpecError("extra_header_value: expected str")
        a.headers += [(f"X-Pad-{i}", value if value is not None else f"padding-value-{i}")
                      for i in range(1, n + 1)]
    if "body" in plan:
        a.body = _want(plan, "body", (str,)).encode("utf-8")
    elif "body_b64" in plan:
        try:
            a.body = base64.b64decode(_want(plan, "body_b64", (str,)), validate=True)
        except binascii.Error:
            raise SpecError("body_b64: not valid base64")
    elif "body_size" in plan:
        a.body_size = _want(plan, "body_size", (int,), nonneg)
    elif a.status < 200 or a.status in (204, 304):
        a.body = b""                # no default body where HTTP allows none
    for key, attr in (("delay_ms", "delay_s"), ("stall_after_headers_ms", "stall_s")):
        if key in plan:
            setattr(a, attr, _want(plan, key, (int, float), nonneg, "number") / 1000.0)
    if "reset_after_bytes" in plan:
        a.reset_after_bytes = _want(plan, "reset_after_bytes", (int,), nonneg)
    for key in ("drop", "drop_reset", "keep_alive"):
        if key in plan:
            setattr(a, key, _want(plan, key, (bool,)))
    if "idle_close_ms" in plan:
        a.idle_close_s = _want(plan, "idle_close_ms", (int, float), nonneg, "number") / 1000.0
    if "close_after_requests" in plan:
        a.close_after = _want(plan, "close_after_requests", (int,), lambda v: v >= 1)
    if "path" in plan:
        _want(plan, "path", (str,), lambda v: v.startswith("/"), "a path starting with /")
    if "drop_repeats" in plan:
        _want(plan, "drop_repeats", (bool,))
    return a


def stages_from_plan(plan: dict, nested: bool = False) -> list:
    """[(requests, Answer), ...]: `times` requests get this answer, the rest go on to `then`
    (itself a scenario object, default {}); the last stage has no count."""
    if nested and "path" in plan:
        raise SpecError("then: a path belongs to the outer scenario")
    if nested and "drop_repeats" in plan:
        raise SpecError("then: drop_repeats belongs to the outer scenario")
    if "then" in plan and "times" not in plan:
        raise SpecError("then: needs times")
    answer = answer_from_plan({k: v for k, v in plan.items() if k not in ("times", "then", "drop_repeats")})
    if "times" not in plan:
        return [(None, answer)]
    times = _want(plan, "times", (int,), lambda v: v >= 0)
    then = plan.get("then", {})
    if then == []:
        then = {}                   # PHP's json_encode([])
    if not isinstance(then, dict):
        raise SpecError("then: expected a scenario object")
    return [(times, answer)] + stages_from_plan(then, nested=True)


class Scenarios:
    def __init__(self):
        self.specs = {DEFAULT_ID: {}}
        self.answers = {DEFAULT_ID: [(None, Answer())]}
        self.bound = {}             # exact request path (bytes) -> id; newest binding wins
        self.drop_repeats = set()   # ids of scenarios that answer a repeated Idempotency-Key as a repeat

    def create(self, plan: dict) -> str:
        answer = stages_from_plan(plan)
        while (sid := "".join(secrets.choice(ID_ALPHABET) for _ in range(ID_LENGTH))) in self.specs:
            pass
        self.specs[sid], self.answers[sid] = plan, answer
        if "drop_repeats" in plan:
            _want(plan, "drop_repeats", (bool,))
            if plan["drop_repeats"]:
                self.drop_repeats.add(sid)
        if "path" in plan:
            self.bound[plan["path"].encode("utf-8")] = sid
        return sid

    def route(self, target: bytes) -> str:
        """Scenario id for a request target: bound path, then /s/<id>, else the default."""
        for path in (target, target.split(b"?", 1)[0]):
            if path in self.bound:
                return self.bound[path]
        m = SCENARIO_PATH.match(target)
        if m and m.group(1).decode() in self.answers:
            return m.group(1).decode()
        return DEFAULT_ID

    def answer(self, sid: str, nth: int) -> Answer:
        """The answer to the nth request (from 1) of a scenario."""
        for times, answer in self.answers[sid]:
            if times is None or nth <= times:
                return answer
            nth -= times
        return answer


# --------------------------------------------------------------------------- recording

class Record:
    """One request as it arrived. Only the raw head is kept: request line and header pairs
    are parsed from it again for an export, so a record costs little more than its bytes."""
    __slots__ = ("head", "body", "port", "listener", "conn", "conn_request", "framing",
                 "complete", "continue_sent", "time", "outcome")

    def __init__(self, req, listener_name: str):
        self.head, self.body = req.head, req.body
        self.port, self.listener = req.conn.port, listener_name
        self.conn, self.conn_request = req.conn.serial, req.conn.requests
        self.framing, self.complete, self.continue_sent = req.framing, req.complete, req.continue_sent
        self.time = req.time
        self.outcome = None

    def target(self) -> str:
        return text(self.head.split(b"\r\n", 1)[0].split(b" ")[1])

    def export(self) -> dict:
        b64 = lambda b: base64.b64encode(b).decode("ascii")   # noqa: E731
        request_line, (method, target, version), headers = parse_head(self.head)
        return {
            "request_line": text(request_line), "method": text(method), "path": text(target),
            "version": text(version), "headers": [[text(n), text(v)] for n, v in headers],
            "port": self.port, "listener": self.listener, "conn": self.conn,
            "conn_request": self.conn_request, "framing": self.framing, "complete": self.complete,
            "continue_sent": self.continue_sent, "time": self.time, "outcome": self.outcome,
            "headers_b64": [[b64(n), b64(v)] for n, v in headers],
            "head_b64": b64(self.head), "body_b64": b64(self.body), "body_length": len(self.body),
        }


class Recorder:
    """Requests per scenario, kept until the scenario is finished (DELETE /scenario/<id>, which
    the test helpers send when their test ends): then only its count goes on. Unrouted
    requests keep the newest DEFAULT_KEEP. So the fabric's memory stays flat over a run."""

    def __init__(self):
        self.by_id = {DEFAULT_ID: collections.deque(maxlen=DEFAULT_KEEP)}
        self.counts = {}
        self.finished = set()
        self.waiters = []           # [(id, n, future)]
        # Scenarios with drop_repeats: the Idempotency-Key values accepted so far, with the
        # answer each got, and the repeats answered since (count; the list until finished).
        self.accepted = {}          # id -> {key bytes: Answer}
        self.repeat_counts = {}
        self.repeats = {}           # id -> [(target, key, time)]

    def add(self, sid: str, req, listener_name: str) -> Record:
        rec = Record(req, listener_name)
        if sid not in self.finished:
            self.by_id.setdefault(sid, []).append(rec)
        count = self.counts[sid] = self.counts.get(sid, 0) + 1
        for w in [w for w in self.waiters if w[0] == sid and w[1] <= count]:
            self.waiters.remove(w)
            if not w[2].done():
                w[2].set_result(count)
        return rec

    def count(self, sid: str) -> int:
        return self.counts.get(sid, 0)

    def accepted_answer(self, sid: str, key):
        """The answer a request with this key was accepted with, or None."""
        return self.accepted.get(sid, {}).get(key) if key is not None else None

    def accept(self, sid: str, key, answer):
        if key is not None:
            self.accepted.setdefault(sid, {})[key] = answer

    def add_repeat(self, sid: str, req, key):
        self.repeat_counts[sid] = self.repeat_counts.get(sid, 0) + 1
        if sid not in self.finished:
            self.repeats.setdefault(sid, []).append((text(req.target), text(key), req.time))

    def repeat_count(self, sid: str) -> int:
        return self.repeat_counts.get(sid, 0)

    def repeat_list(self, sid: str) -> list:
        return [{"path": t, "key": k, "time": at} for t, k, at in self.repeats.get(sid, ())]

    def forget(self, sid: str):
        """DELETE /requests/<id>: as if none had arrived (its answers start over)."""
        self.counts.pop(sid, None)
        for held in (self.accepted, self.repeat_counts, self.repeats):
            held.pop(sid, None)
        if sid == DEFAULT_ID:
            self.by_id[sid].clear()
        else:
            self.by_id.pop(sid, None)

    def finish(self, sid: str):
        self.by_id.pop(sid, None)
        self.repeats.pop(sid, None)
        self.finished.add(sid)

    async def wait(self, sid: str, n: int, timeout_s: float) -> int:
        if self.count(sid) >= n:
            return self.count(sid)
        fut = asyncio.get_running_loop().create_future()
        entry = (sid, n, fut)
        self.waiters.append(entry)
        try:
            return await asyncio.wait_for(fut, timeout_s)
        except asyncio.TimeoutError:
            return self.count(sid)
        finally:
            if entry in self.waiters:
                self.waiters.remove(entry)

    def records(self, sid: str):
        return self.by_id.get(sid, ())

    def export(self, sid: str) -> list:
        return [rec.export() for rec in self.records(sid)]


# --------------------------------------------------------------------------- test mode

class TestFabric:
    def __init__(self, port_base: int):
        self.port_base = port_base
        self.scenarios = Scenarios()
        self.recorder = Recorder()
        self.listeners = []

    async def handle_fabric(self, req):
        """HTTPS ports: route, record (before answering), return the scripted answer."""
        sid = self.scenarios.route(req.target)
        key = None
        if sid in self.scenarios.drop_repeats and req.complete:
            key = req.header(b"idempotency-key")
            accepted = self.recorder.accepted_answer(sid, key)
            if accepted is not None:
                # A receiver that drops repeats: the message is known, so it is not taken
                # again, and the sender hears what the first one was answered.
                self.recorder.add_repeat(sid, req, key)

                def repeat_done(outcome):
                    log.info("%s:%d %s %s %s repeat of %s -> %s", req.conn.listener.name, req.conn.port, sid,
                             text(req.method), text(req.target), text(key), outcome)
                req.on_outcome = repeat_done
                return accepted
        rec = self.recorder.add(sid, req, req.conn.listener.name)

        def done(outcome):
            rec.outcome = outcome
            log.info("%s:%d %s %s %s body=%d -> %s", req.conn.listener.name, req.conn.port, sid,
                     text(req.method), text(req.target), len(req.body), outcome)
        req.on_outcome = done
        if not req.complete:
            done("incomplete_request")
        answer = self.scenarios.answer(sid, self.recorder.count(sid))
        if key is not None and 200 <= answer.status < 300 and not (answer.drop or answer.drop_reset):
            self.recorder.accept(sid, key, answer)  # taken once read, whatever becomes of the answer
        return answer

    async def handle_control(self, req):
        try:
            status, payload = await self.control(req)
        except SpecError as e:
            status, payload = 400, {"error": str(e)}
        body = json.dumps(payload).encode()
        return Answer(status=status, body=body)

    async def control(self, req):
        method, path = req.method.decode("latin-1"), text(req.path)
        query = dict(p.split("=", 1) for p in text(req.target).partition("?")[2].split("&") if "=" in p)
        parts = path.strip("/").split("/")
        if method == "POST" and parts == ["scenario"]:
            try:
                plan = json.loads(req.body or b"{}")
            except ValueError as e:
                raise SpecError(f"body is not JSON: {e}")
            if plan == []:
                plan = {}           # PHP's json_encode([]) gives a list
            if not isinstance(plan, dict):
                raise SpecError("scenario must be a JSON object")
            return 200, {"id": self.scenarios.create(plan)}
        if method == "POST" and parts == ["listener"]:
            try:
                plan = json.loads(req.body or b"{}")
            except ValueError as e:
                raise SpecError(f"body is not JSON: {e}")
            return 200, {"port": await self.add_flaky_listener(plan if plan != [] else {})}
        if method == "POST" and len(parts) == 3 and parts[0] == "listener" and parts[2] == "up":
            flaky = next((l for l in self.listeners if isinstance(l, FlakyListener) and str(l.port) == parts[1]), None)
            if flaky is None:
                return 404, {"error": f"no flaky listener on port {parts[1]}"}
            await flaky.up_now()
            return 200, {"port": flaky.port, "down": flaky.is_down}
        if method == "GET" and parts == ["health"]:
            return 200, {"ok": True, "ports": {l.name: l.port for l in self.listeners}}
        if method == "GET" and parts == ["stats"]:
            return 200, {l.name: l.stats() for l in self.listeners}
        if method == "GET" and parts == ["recorder"]:
            return 200, self.recorder_stats()
        if len(parts) == 2 and parts[0] == "scenario" and method == "DELETE":
            # One or more ids, comma-separated: the test is done with them.
            sids = parts[1].split(",")
            unknown = [sid for sid in sids if sid not in self.scenarios.specs]
            if unknown:
                return 404, {"error": f"unknown scenario id {unknown[0]!r}"}
            if DEFAULT_ID in sids:
                raise SpecError("the default scenario cannot be finished")
            for sid in sids:
                self.recorder.finish(sid)
            return 200, {"finished": len(sids)}
        if len(parts) == 2:
            what, sid = parts
            if sid not in self.scenarios.specs:
                return 404, {"error": f"unknown scenario id {sid!r}"}
            if sid in self.recorder.finished and what in ("requests", "paths", "repeats"):
                return 404, {"error": f"scenario {sid!r} is finished: its requests are no longer kept"}
            if method == "GET" and what == "scenario":
                return 200, self.scenarios.specs[sid]
            if method == "GET" and what == "requests":
                return 200, self.recorder.export(sid)
            if method == "DELETE" and what == "requests":
                self.recorder.forget(sid)
                return 200, {"count": 0}
            if method == "GET" and what == "count":
                return 200, {"count": self.recorder.count(sid), "repeats": self.recorder.repeat_count(sid)}
            if method == "GET" and what == "repeats":
                return 200, self.recorder.repeat_list(sid)
            if method == "GET" and what == "paths":
                return 200, [rec.target() for rec in self.recorder.records(sid)]
            if method == "GET" and what == "wait":
                try:
                    n = int(query.get("n", "1"))
                    timeout_s = min(float(query.get("timeout_ms", "10000")) / 1000.0, 300.0)
                except ValueError:
                    raise SpecError("wait: n and timeout_ms must be numbers")
                return 200, {"count": await self.recorder.wait(sid, n, timeout_s)}
        return 404, {"error": f"no such control endpoint: {method} {path}"}

    def recorder_stats(self) -> dict:
        """What the recorder holds now, and this process's peak memory (the run's check that
        it stays flat)."""
        kept = sum(len(r) for r in self.recorder.by_id.values())
        kept_bytes = sum(len(rec.head) + len(rec.body) for r in self.recorder.by_id.values() for rec in r)
        return {"scenarios": len(self.scenarios.specs) - 1, "finished": len(self.recorder.finished),
                "kept_requests": kept, "kept_bytes": kept_bytes,
                "requests": sum(self.recorder.counts.values()),
                "max_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}

    async def add_flaky_listener(self, plan) -> int:
        """A fabric port of its own (like "good") that is down in the given windows."""
        if not isinstance(plan, dict) or set(plan) - {"down", "down_mode"}:
            raise SpecError("listener: expected {\"down\": [[from_ms, to_ms], ...], \"down_mode\": ...}")
        down = plan.get("down", [])
        if (not isinstance(down, list) or not all(
                isinstance(w, list) and len(w) == 2 and all(isinstance(x, (int, float)) and not isinstance(x, bool)
                                                        and x >= 0 for x in w) and w[0] < w[1] for w in down)):
            raise SpecError("down: expected a list of [from_ms, to_ms] windows, from < to")
        mode = plan.get("down_mode", "refuse")
        if mode not in ("refuse", "reset"):
            raise SpecError("down_mode: refuse or reset")
        good = next(l for l in self.listeners if l.name == "good")
        listener = FlakyListener("flaky", good.host, self.handle_fabric, good.ssl_context, down, mode)
        await listener.start()
        listener.name = f"flaky-{listener.port}"
        self.listeners.append(listener)
        return listener.port

    def build_listeners(self, certs: str, host: str = "127.0.0.1"):
        pem = lambda name: (os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))  # noqa: E731
        b = self.port_base
        self.listeners = [
            Listener("control", host, b, self.handle_control),
            Listener("good", host, b + 1, self.handle_fabric, tls_context(*pem("good"))),
            Listener("wronghost", host, b + 2, self.handle_fabric, tls_context(*pem("wronghost"))),
            Listener("selfsigned", host, b + 3, self.handle_fabric, tls_context(*pem("selfsigned"))),
            Listener("badtls", host, b + 4, kind="badtls"),
            Listener("closed", host, b + 5, kind="refuse"),
        ]
        return self.listeners


class FlakyListener(Listener):
    """An HTTPS fabric port on a free port number that goes down in time windows (from its
    creation): refusing connections ("refuse": bound, not listening) or accepting and
    resetting each at once ("reset", counted as refused_attempts). Open connections are
    reset when a window starts."""

    def __init__(self, name, host, handler, ssl_context, down, mode):
        super().__init__(name, host, 0, handler, ssl_context)
        self.down_windows, self.down_mode = sorted(down), mode
        self.hold = None
        self.task = None
        self.refused_attempts = 0
        self.is_down = False

    def stats(self) -> dict:
        return dict(super().stats(), down=self.is_down, refused_attempts=self.refused_attempts)

    async def start(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind((self.host, 0))
        self.port = probe.getsockname()[1]
        self.hold = probe               # keeps the number ours until the first phase
        born = asyncio.get_running_loop().time()
        starts_down = any(w[0] <= 0 for w in self.down_windows)
        await (self._go_down() if starts_down else self._go_up())
        self.task = asyncio.get_running_loop().create_task(self._run(born))

    async def up_now(self):
        """Ends the current down window and drops the later ones (a test's own signal)."""
        if self.task is not None:
            self.task.cancel()
            self.task = None
        if self.is_down:
            await self._go_up()

    async def _run(self, born):
        loop = asyncio.get_running_loop()
        for start_ms, end_ms in self.down_windows:
            if start_ms > 0:
                await asyncio.sleep(max(0.0, born + start_ms / 1000.0 - loop.time()))
                await self._go_down()
            await asyncio.sleep(max(0.0, born + end_ms / 1000.0 - loop.time()))
            await self._go_up()

    def _release(self):
        if self.hold is not None:
            self.hold.close()
            self.hold = None
        if self.server is not None and not isinstance(self.server, socket.socket):
            self.server.close()
            self.server = None

    async def _go_down(self):
        self._release()
        for writer in list(self.conns):
            writer.transport.abort()
        self.is_down = True
        if self.down_mode == "refuse":
            self.hold = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.hold.bind((self.host, self.port))
            return
        async def refuse(reader, writer):
            self.refused_attempts += 1
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
        self.server = await asyncio.start_server(refuse, self.host, self.port, backlog=2048, reuse_address=True)

    async def _go_up(self):
        self._release()
        self.is_down = False
        self.server = await asyncio.start_server(self._serve_http, self.host, self.port, ssl=self.ssl_context,
                                                 limit=HEAD_LIMIT, backlog=2048, reuse_address=True)

    def stop(self):
        self._release()
        for writer in list(self.conns):
            writer.transport.abort()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    modes = parser.add_subparsers(dest="mode", required=True)
    test = modes.add_parser("test", help="scriptable, recording fabric for the test suite")
    test.add_argument("--certs", required=True, help="directory made by certs.sh")
    test.add_argument("--port-base", type=int, default=18440)
    test.add_argument("--pid-file", help="written once every port listens")
    test.add_argument("--quiet", action="store_true", help="no line per request in the log")
    test.add_argument("--new-session", action="store_true",
                      help="leave the caller's session (start.sh runs the fabric in the background)")
    dev = modes.add_parser("dev", help="developer fabric: accepts messages and prints them")
    # Imported for dev mode only: test mode must not depend on it.
    if (sys.argv[1:] if argv is None else argv)[:1] == ["dev"]:
        import devfabric            # noqa: E402
        devfabric.add_arguments(dev)
    args = parser.parse_args(argv)
    if args.mode == "dev":
        sys.exit(devfabric.run(args))
    if args.new_session:
        try:
            os.setsid()
        except OSError:
            pass                    # already a session leader

    logging.basicConfig(level=logging.WARNING if args.quiet else logging.INFO,
                        format="%(asctime)s %(message)s", stream=sys.stderr)
    fabric = TestFabric(args.port_base)
    listeners = fabric.build_listeners(args.certs)

    def ready():
        if args.pid_file:
            with open(args.pid_file + ".tmp", "w") as f:
                f.write(f"{os.getpid()}\n")
            os.replace(args.pid_file + ".tmp", args.pid_file)
        logging.getLogger("fabric").warning(
            "fabric test mode ready, pid %d: %s", os.getpid(),
            ", ".join(f"{l.name}={l.port}" for l in listeners))
    asyncio.run(serve_forever(listeners, ready))
    log.warning("fabric stopped")
    # Nothing outlives the process: skip freeing the recorded requests one by one, which
    # takes seconds after a long run (hundreds of thousands of them).
    logging.shutdown()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
