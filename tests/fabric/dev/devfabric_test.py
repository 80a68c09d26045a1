#!/usr/bin/python3
"""Self-test of the developer fabric (tools/fabric/fabric.py dev), over real HTTPS on 127.0.0.1.

Starts fabrics of its own on free ports (certificates and schemas in a temporary
directory), sends messages and onboarding requests, and checks the answers and the
lines the fabric prints while it runs. Silent when every check passes (exit 0);
otherwise prints the failures (exit 1). -v prints every check.
"""

import http.client
import io
import json
import os
import queue
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import avro.io
import avro.schema

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
FABRIC = os.path.join(REPO, "tools", "fabric", "fabric.py")
EXAMPLES = os.path.join(REPO, "examples", "schemas")
TOKEN = "cap-7f3a-secret-token-value"

ORDER = {"order_id": "A-1001", "merchant_id": "m-42", "amount_cents": 1999, "currency": "EUR",
         "quantity": 3, "unit_price": 6.663, "gift": True, "note": "leave at door",
         "weight": 0.1, "created_at": 1717171717000}
SHIPMENT = {"shipment_id": "S-9", "order_id": "A-1001", "status": "IN_TRANSIT",
            "address": {"line1": "1 Main St", "city": "Springfield", "postcode": "12345",
                        "country": "US"},
            "items": [{"sku": "X1", "quantity": 2, "unit_price": 3.5},
                      {"sku": "Y2", "quantity": 1, "unit_price": 12.25}],
            "attributes": {"carrier": "ACME", "priority": "high"},
            "tracking_url": None, "updated_at": 1717171718000}


def encode(schema_file: str, datum: dict) -> bytes:
    with open(os.path.join(EXAMPLES, schema_file)) as f:
        schema = avro.schema.parse(f.read())
    buf = io.BytesIO()
    avro.io.DatumWriter(schema).write(datum, avro.io.BinaryEncoder(buf))
    return buf.getvalue()


class Fabric:
    """One `fabric.py dev` process; its output is collected line by line while it runs."""

    def __init__(self, work: str, *options):
        self.proc = subprocess.Popen(
            [sys.executable, FABRIC, "dev", "--port", "0", "--certs", os.path.join(work, "certs"),
             "--schemas", os.path.join(work, "schemas"), *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            # a pipe, buffered as for a user: lines must come out as they happen
            env={k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"})
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = ""
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=self._drain_stderr, daemon=True).start()
        try:
            banner = self.expect(r"mirvo dev fabric on https://127\.0\.0\.1:(\d+) ", timeout=60)
            self.port = int(banner.group(1))
            self.expect(r"Ctrl-C stops")
        except AssertionError:
            self.proc.kill()
            self.proc.wait()
            raise
        self.ca = os.path.join(work, "certs", "ca.pem")

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _drain_stderr(self):
        self.stderr = self.proc.stderr.read()

    def expect(self, pattern: str, timeout: float = 5.0):
        """The next printed line that matches (earlier lines are kept in self.seen)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line matching {pattern!r} within {timeout} s; "
                                     f"last lines: {self.seen[-5:]}")
            if line is None:
                raise AssertionError(f"fabric ended before a line matching {pattern!r}; "
                                     f"stderr: {self.stderr!r}; last lines: {self.seen[-5:]}")
            self.seen.append(line)
            m = re.search(pattern, line)
            if m:
                return m

    def request(self, method, path, body=b"", headers=None):
        ctx = ssl.create_default_context(cafile=self.ca)   # chain and host name checked
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def send(self, topic, body, extra=None):
        headers = {"Authorization": TOKEN, "X-MV-SCHEMA-VERSION": "1.0.0",
                   "Content-Type": "avro/binary", **(extra or {})}
        return self.request("POST", "/fabric/" + topic, body, headers)

    def stop(self, sig=signal.SIGTERM) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=10)
        finally:
            self.rest()

    def rest(self) -> list:
        """Every line printed after the last one expect() read (after the process ended)."""
        while True:
            try:
                line = self.lines.get(timeout=5)
            except queue.Empty:
                break
            if line is None:
                self.lines.put(None)
                break
            self.seen.append(line)
        return self.seen


class DevFabricTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="mirvo-devfabric-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)     # also when set-up fails
        shutil.copytree(EXAMPLES, os.path.join(cls.work, "schemas"))
        with open(os.path.join(cls.work, "schemas", "broken.avsc"), "w") as f:
            f.write('{"type": "record", "name": "Broken", "fields": [{"name": "x", "type": "strin"}]}')
        cls.fabric = Fabric(cls.work)
        cls.addClassCleanup(cls.fabric.stop)

    def test_banner_tells_how_to_point_a_build_at_it(self):
        banner = "\n".join(self.fabric.seen)
        base = f"https://127.0.0.1:{self.fabric.port}"
        self.assertTrue(os.path.isfile(self.fabric.ca))
        for needle in (f"CA           {self.fabric.ca}",
                       f"new Mirvo('{base}/fabric/'",
                       f"--with-mirvo-cafile={self.fabric.ca}",
                       f"--with-mirvo-sandbox-url={base}/fabric/",
                       f"--with-mirvo-portal-url={base}/merchant_onboarding",
                       "broken, orders, shipments"):
            self.assertIn(needle, banner)

    def test_messages_are_answered_and_shown(self):
        order = encode("orders.avsc", ORDER)
        ship = encode("shipments.avsc", SHIPMENT)
        # topic, body, what the detail line must say (a decoded record: compared as data)
        cases = [
            ("greetings", b"hello, fabric", r'^    text "hello, fabric" \(no greetings\.avsc\)$'),
            ("raw", b'a\0b\xff\n"caf\xc3\xa9"', r'^    text "a\\x00b\\xff\\n\\"café\\"" '),
            ("long", b"x" * 500, r'^    text "x{64}"… '),
            ("orders", order, ORDER),
            ("shipments", ship, SHIPMENT),
            ("orders", order[:20], r"not decoded with orders\.avsc: the body ends before the "
                                   r"record does \(a value at byte 19 needs 8 bytes, 1 left\)"),
            ("orders", order + b"zz", r"not decoded with orders\.avsc: the record ends at byte "
                                      rf"{len(order)} but the body has 2 more bytes"),
            # enum index 10 of 5 symbols: python-avro's own reason, without its schema dump
            ("shipments", b"\x02S\x02A\x14", r"not decoded with shipments\.avsc: .*enum index 10"
                                             r"[^{]*\(stopped at byte 5 of 5\)"),
            ("broken", b"x", r"not decoded: broken\.avsc does not parse: .*strin"),
            ("orders", b"hello, fabric", r"not decoded with orders\.avsc: the body ends before"),
        ]
        ids = set()
        for topic, body, detail in cases:
            with self.subTest(topic=topic, body=body[:24]):
                status, headers, reply = self.fabric.send(topic, body)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/json")
                answer = json.loads(reply)
                self.assertEqual({k: answer[k] for k in ("status", "topic", "bytes")},
                                 {"status": "accepted", "topic": topic, "bytes": len(body)})
                ids.add(answer["id"])
                line = self.fabric.expect(rf"#\d+ {re.escape(topic)} {len(body)} B -> 200 \|").string
                self.assertIn("| Content-Type: avro/binary | X-MV-SCHEMA-VERSION: 1.0.0 |", line)
                self.assertIn(f"| Authorization: ****(len {len(TOKEN)}) |", line)
                self.assertTrue(line.endswith(f"| id {answer['id']}"), line)
                shown = self.fabric.expect(r"^\[fabric\]     ").string[len("[fabric] "):]
                if isinstance(detail, dict):
                    prefix = f"    record ({topic}.avsc) "
                    self.assertTrue(shown.startswith(prefix), shown)
                    self.assertEqual(json.loads(shown[len(prefix):]), detail)
                else:
                    self.assertRegex(shown, detail)
        self.assertEqual(len(ids), len(cases), "message ids repeat")

    def test_secrets_never_printed(self):
        self.fabric.send("greetings", b"hi", {"X-Api-Key": "key-abcdef123", "X-Trace-Id": "tr-1"})
        line = self.fabric.expect(r"#\d+ greetings 2 B").string
        self.assertIn("| X-Api-Key: ****(len 13) |", line)
        self.assertIn("| X-Trace-Id: tr-1 |", line)
        self.fabric.request("POST", "/merchant_onboarding", b"onboarding_info=%7B%7D",
                            {"Authorization": TOKEN})
        self.fabric.expect(r"onboarding -> 400")
        printed = "\n".join(self.fabric.seen)
        for secret in (TOKEN, TOKEN[:8], "key-abcdef123"):
            self.assertNotIn(secret, printed)

    def test_other_requests_get_json_errors(self):
        cases = [("POST", "/orders", 404), ("POST", "/fabric/", 404), ("GET", "/", 404),
                 ("GET", "/fabric/orders", 405), ("GET", "/merchant_onboarding", 405)]
        for method, path, want in cases:
            with self.subTest(method=method, path=path):
                status, headers, reply = self.fabric.request(method, path, b"x" if method == "POST" else b"")
                self.assertEqual(status, want)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(json.loads(reply)["status"], "error")
                self.fabric.expect(rf"{method} {re.escape(path)} -> {want}: ")

    def test_onboarding_redirects_to_the_signup_page(self):
        name = "acme payments/<eu> & co"
        info = json.dumps({"target_capability_name": name, "is_registered": False})
        form = urllib.parse.urlencode({"onboarding_info": info}).encode()
        status, headers, _ = self.fabric.request(
            "POST", "/merchant_onboarding", form,
            {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 302)
        location = urllib.parse.urlsplit(headers["Location"])
        self.assertEqual((location.scheme, location.netloc, location.path),
                         ("https", f"127.0.0.1:{self.fabric.port}", "/signup"))
        self.assertEqual(urllib.parse.parse_qs(location.query), {"capability": [name]})
        self.fabric.expect(r"onboarding \{.*\"is_registered\": false\} -> 302 https://")

        status, headers, page = self.fabric.request("GET", location.path + "?" + location.query)
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn("acme payments/&lt;eu&gt; &amp; co", page.decode())
        self.assertNotIn("<eu>", page.decode())
        self.fabric.expect(r"signup page for capability \"acme payments/<eu> & co\"")

        for body in (b"foo=bar", b"onboarding_info=%7Bnot", b"onboarding_info=%5B%5D",
                     b"onboarding_info=%7B%22target_capability_name%22%3A1%7D"):
            with self.subTest(body=body):
                status, _, reply = self.fabric.request("POST", "/merchant_onboarding", body)
                self.assertEqual(status, 400)
                self.assertEqual(json.loads(reply)["status"], "error")
                self.fabric.expect(r"onboarding -> 400: ")

    def test_port_in_use_is_refused_plainly(self):
        proc = subprocess.run([sys.executable, FABRIC, "dev", "--port", str(self.fabric.port),
                               "--certs", os.path.join(self.work, "certs")],
                              capture_output=True, text=True, timeout=30)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn(f"cannot listen on 127.0.0.1:{self.fabric.port}", proc.stderr)
        self.assertNotIn("Traceback", proc.stderr + proc.stdout)


class RehearsalAndStopTest(unittest.TestCase):
    """Fabrics of their own: answers with --status/--delay-ms, and the stop on a signal."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="mirvo-devfabric-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        shutil.copytree(EXAMPLES, os.path.join(cls.work, "schemas"))

    def test_status_and_delay(self):
        fabric = Fabric(self.work, "--status", "503", "--delay-ms", "400")
        try:
            t = time.monotonic()
            status, _, reply = fabric.send("orders", encode("orders.avsc", ORDER))
            elapsed = time.monotonic() - t
            self.assertEqual(status, 503)
            self.assertGreaterEqual(elapsed, 0.4)
            self.assertEqual(json.loads(reply)["status"], "rejected")
            fabric.expect(r"#1 orders \d+ B -> 503 after 400 ms \|")
            # the portal stand-in is not slowed down
            t = time.monotonic()
            status, _, _ = fabric.request("POST", "/merchant_onboarding",
                                          b"onboarding_info=%7B%22target_capability_name%22%3A%22x%22%7D")
            self.assertEqual(status, 302)
            self.assertLess(time.monotonic() - t, 0.4)
        finally:
            fabric.stop()

    def test_a_burst_is_shown_as_its_first_messages_and_one_line(self):
        # A gap far above what a busy machine takes between two sends: the burst ends when a
        # message to another topic comes.
        fabric = Fabric(self.work, "--burst-gap-ms", "30000")
        try:
            for i in range(20):
                fabric.send("audit", f"audit event {i:02d}".encode())
            fabric.expect(r"#1 audit 14 B -> 200 \|")
            fabric.expect(r"#2 audit 14 B -> 200 \|")
            fabric.send("greetings", b"after the burst")
            line = fabric.expect(r"#\d+-#\d+ audit: ").string
            self.assertIn("#3-#20 audit: 18 more messages of this burst (20 in ", line)
            self.assertTrue(line.endswith(", 252 B, each -> 200"), line)
            fabric.expect(r"#21 greetings 15 B")
            self.assertEqual(len([l for l in fabric.seen if re.search(r"#\d+ audit \d+ B", l)]), 2)
        finally:
            fabric.stop()

    def test_client_that_gives_up_is_reported(self):
        fabric = Fabric(self.work, "--delay-ms", "800")
        try:
            ctx = ssl.create_default_context(cafile=fabric.ca)
            conn = http.client.HTTPSConnection("127.0.0.1", fabric.port, context=ctx, timeout=0.2)
            conn.request("POST", "/fabric/greetings", body=b"hi")
            with self.assertRaises(TimeoutError):
                conn.getresponse()
            conn.close()
            fabric.expect(r"#1 not answered: client gone", timeout=5)
        finally:
            fabric.stop()

    def test_signals_stop_it_cleanly_with_a_summary(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                fabric = Fabric(self.work)
                fabric.send("orders", encode("orders.avsc", ORDER))
                fabric.send("greetings", b"hi")
                fabric.expect(r"#2 greetings")
                self.assertEqual(fabric.stop(sig), 0)
                self.assertRegex(fabric.seen[-1], r"^\[fabric\] stopped: 2 messages received "
                                                  r"\((orders 1, greetings 1|greetings 1, orders 1); \d+ bytes\)")
                self.assertNotIn("Traceback", fabric.stderr + "\n".join(fabric.seen))


def main():
    verbose = "-v" in sys.argv[1:]
    out = sys.stderr if verbose else io.StringIO()
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(stream=out, verbosity=2 if verbose else 1).run(suite)
    if not result.wasSuccessful():
        if not verbose:
            sys.stdout.write(out.getvalue())
        sys.exit(1)


if __name__ == "__main__":
    main()
