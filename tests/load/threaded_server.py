#!/usr/bin/python3
"""Threaded-server load test: Apache httpd (event MPM, 2 processes x 16 threads) with the ZTS
PHP module and mirvo loaded, driven by ab. Every request encodes, decodes, sends one message
synchronously and one asynchronously to the local test fabric, and waits for that message's
delivery report through Mirvo::poll (its own, never another thread's). Passes when no request fails,
the error logs show no crash, assertion or leak, the fabric received every message exactly
once with its body intact, and the servers' memory stays flat over the second half."""

import argparse
import contextlib
import hashlib
import io
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import avro.io
import avro.schema

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fabric_control import control  # noqa: E402

# The server both threaded checks run: 2 processes x 16 threads of the event MPM, every thread
# started up front, the ZTS PHP module with the php.ini of the work directory.
HTTPD_CONF = """\
ServerName 127.0.0.1
ServerRoot {work}
Listen 127.0.0.1:{port}
PidFile {work}/httpd.pid
ErrorLog {work}/error.log
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule env_module /usr/lib/apache2/modules/mod_env.so
LoadModule php_module {php_prefix}/lib/libphp.so
StartServers 2
ServerLimit 2
ThreadLimit 16
ThreadsPerChild 16
MaxRequestWorkers 32
MinSpareThreads 32
MaxSpareThreads 32
MaxConnectionsPerChild 0
KeepAlive Off
DocumentRoot {work}/www
<Directory {work}/www>
    Require all granted
</Directory>
<FilesMatch "\\.php$">
    SetHandler application/x-httpd-php
</FilesMatch>
PHPIniDir {work}
"""

# This check's own end of httpd.conf: the virtual host of the probes.
VHOST = """\
Listen 127.0.0.1:{vhost_port}
<VirtualHost 127.0.0.1:{vhost_port}>
    # Request settings of its own (a CA bundle without the fabric's CA), and a pool setting
    # that differs from the one the processes' pools started with.
    php_admin_value mirvo.cafile /etc/ssl/certs/ca-certificates.crt
    php_admin_value mirvo.async_queue_size 777
</VirtualHost>
"""

PHP_INI = """\
extension={module}
memory_limit=128M
display_errors=Off
log_errors=On
error_log={work}/php-error.log
report_memleaks=On
zend.assertions=1
"""

BAD_LOG_WORDS = ("signal", "Segmentation", "Assertion", "assertion", "Freeing", "leak",
                 "zend_mm_heap corrupted", "AH00052", "Fatal", "Warning", "Notice")


def wait_port(port, timeout):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def add_server_arguments(ap, port, requests):
    """The command line both threaded checks take; port and requests are each one's default."""
    ap.add_argument("--php-prefix", required=True)
    ap.add_argument("--module", required=True)
    ap.add_argument("--fabric-port-base", type=int, required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--port", type=int, default=port)
    ap.add_argument("--requests", type=int, default=requests)
    ap.add_argument("--concurrency", type=int, default=32)
    ap.add_argument("--ini", action="append", default=[], metavar="NAME=VALUE",
                    help="a php.ini setting of the servers (repeatable), e.g. mirvo.cafile=ca.pem")


def write_httpd_conf(work, port, php_prefix, env, tail=""):
    """work/httpd.conf: the shared server, a SetEnv line per item of env (in order), then tail."""
    with open(f"{work}/httpd.conf", "w") as f:
        f.write(HTTPD_CONF.format(work=work, port=port, php_prefix=php_prefix))
        for name, value in env.items():
            f.write(f"SetEnv {name} {value}\n")
        f.write(tail)


def write_php_ini(ap, work, module, settings, given):
    """work/php.ini: the shared lines, the check's own settings (name -> value), then the
    --ini settings given (NAME=VALUE, quoted); a malformed one is a usage error."""
    with open(f"{work}/php.ini", "w") as f:
        f.write(PHP_INI.format(module=module, work=work))
        for name, value in settings.items():
            f.write(f"{name}={value}\n")
        for setting in given:
            name, sep, value = setting.partition("=")
            if not sep or not name.strip():
                ap.error(f"--ini wants NAME=VALUE, not {setting!r}")
            f.write(f'{name.strip()}="{value}"\n')


@contextlib.contextmanager
def httpd_running(work, port, failures):
    """Apache httpd on work/httpd.conf, in the foreground, until the block ends; a stop that
    takes longer than 60 s after SIGTERM is added to failures."""
    httpd = subprocess.Popen(["/usr/sbin/apache2", "-f", f"{work}/httpd.conf", "-DFOREGROUND"],
                             stdout=subprocess.DEVNULL, stderr=open(f"{work}/httpd.stderr", "w"))
    try:
        if not wait_port(port, 15):
            raise SystemExit("httpd did not start; see " + work)
        yield httpd
    finally:
        httpd.send_signal(signal.SIGTERM)
        try:
            httpd.wait(60)
        except subprocess.TimeoutExpired:
            httpd.kill()
            httpd.wait()
            failures.append("httpd did not stop within 60 s of SIGTERM")


def ab(url, n, concurrency, seconds):
    """n requests through ab, concurrency at a time, each within seconds: its count of non-2xx
    answers, and the failure (None when every request completed with a 2xx answer)."""
    run = subprocess.run(["ab", "-q", "-n", str(n), "-c", str(concurrency), "-s", str(seconds), url],
                         capture_output=True, text=True)
    out = run.stdout
    complete = int(next((l.split()[-1] for l in out.splitlines() if l.startswith("Complete requests")), "0"))
    failed = int(next((l.split()[2] for l in out.splitlines() if l.startswith("Failed requests")), "-1"))
    non2xx = int(next((l.split()[-1] for l in out.splitlines() if l.startswith("Non-2xx responses")), "0"))
    if run.returncode != 0 or complete != n or failed != 0 or non2xx != 0:
        return non2xx, (f"ab rc={run.returncode} complete={complete} failed={failed} non-2xx={non2xx}\n"
                        f"{out[-800:]}{run.stderr[-400:]}")
    return non2xx, None


def log_failures(work, spared):
    """A failure per log of the server with lines of BAD_LOG_WORDS, other than those spared
    (lines holding that text)."""
    failures = []
    for name in ("error.log", "php-error.log", "httpd.stderr"):
        text = open(f"{work}/{name}", errors="replace").read()
        hits = [l for l in text.splitlines() if any(w in l for w in BAD_LOG_WORDS) and spared not in l]
        if hits:
            failures.append(f"{name}:\n  " + "\n  ".join(hits[:10]))
    return failures


def verdict(name, figures, failures):
    """Prints the figures and the failures of a check; its exit status."""
    print(f"{name}:", json.dumps(figures))
    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    print(f"{name}: passed")
    return 0


def children_rss_kib(parent):
    out = subprocess.run(["ps", "--ppid", str(parent), "-o", "rss="], capture_output=True, text=True).stdout
    return sum(int(x) for x in out.split())


def main():
    ap = argparse.ArgumentParser()
    add_server_arguments(ap, port=18480, requests=20000)
    args = ap.parse_args()

    work = os.path.abspath(args.work)
    os.makedirs(f"{work}/www", exist_ok=True)
    for name in ("error.log", "php-error.log"):
        open(f"{work}/{name}", "w").close()
    os.chmod(f"{work}/php-error.log", 0o666)
    for script in ("app.php", "vhost_probe.php"):
        with open(f"{HERE}/{script}") as src, open(f"{work}/www/{script}", "w") as dst:
            dst.write(src.read())

    base = args.fabric_port_base
    scenario = control(base, "POST", "/scenario", {})["id"]
    fabric = f"https://127.0.0.1:{base + 1}/s/{scenario}/"
    probe_scenario = control(base, "POST", "/scenario", {})["id"]
    probe = f"https://127.0.0.1:{base + 1}/s/{probe_scenario}/"
    vhost_port = args.port + 1
    write_httpd_conf(work, args.port, args.php_prefix, {"MIRVO_LOAD_FABRIC": fabric, "MIRVO_PROBE_FABRIC": probe},
                     VHOST.format(vhost_port=vhost_port))
    write_php_ini(ap, work, args.module, {}, args.ini)

    failures = []
    figures = {}
    with httpd_running(work, args.port, failures) as httpd:
        url = f"http://127.0.0.1:{args.port}/app.php"
        quarter = args.requests // 4
        rss = []
        started = time.time()
        for q in range(4):
            _, failure = ab(url, quarter, args.concurrency, 120)
            if failure:
                failures.append(f"quarter {q + 1}: {failure}")
            # Measured once the quarter's async messages have left: on a slow machine the
            # queues still hold them when the requests are done, and that is not growth.
            control(base, "GET", f"/wait/{scenario}?n={2 * quarter * (q + 1)}&timeout_ms=120000")
            rss.append(children_rss_kib(httpd.pid))
        elapsed = time.time() - started
        total = quarter * 4
        figures["requests"] = total
        figures["seconds"] = round(elapsed, 1)
        figures["requests_per_s"] = round(total / elapsed)
        figures["rss_kib_at_quarters"] = rss

        # Every async message must arrive; give the detached workers time to finish.
        deadline = time.time() + 120
        while time.time() < deadline and control(base, "GET", f"/count/{scenario}")["count"] < 2 * total:
            time.sleep(0.5)

        # The same threads serve the virtual host with its own CA and the server's default one,
        # alternately: each request uses its own, and the pool keeps the setting it started with.
        probes = {"default": [], "vhost": []}
        for i in range(40):
            which, port = ("vhost", vhost_port) if i % 2 else ("default", args.port)
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/vhost_probe.php", timeout=60) as r:
                probes[which].append(json.loads(r.read()))
        fabric_ca = next((v for k, v in (x.partition("=")[::2] for x in args.ini) if k.strip() == "mirvo.cafile"), "")
        expect = {"default": (200, 0, fabric_ca + " (mirvo.cafile)", "10000"),
                  "vhost": (0, 0, "/etc/ssl/certs/ca-certificates.crt (mirvo.cafile)",
                            "10000 (the delivery pool's; not 777)")}
        for which, runs in probes.items():
            got = {(p["send"], p["queued"], p["ca_row"], p["queue_row"]) for p in runs}
            if got != {expect[which]}:
                failures.append(f"virtual host settings ({which}): {sorted(got)} instead of {expect[which]}")
        control(base, "GET", f"/wait/{probe_scenario}?n=40&timeout_ms=90000")
        figures["vhost_probe_fabric_got"] = control(base, "GET", f"/count/{probe_scenario}")["count"]
        if figures["vhost_probe_fabric_got"] != 40:  # 20 sync + 20 async of the default host only
            failures.append(f"virtual host probes: the fabric got {figures['vhost_probe_fabric_got']}, expected 40")

    schema = avro.schema.parse(open(f"{HERE}/app.php").read().split("'")[1])
    reader = avro.io.DatumReader(schema)
    seen = {"sync": set(), "async": set()}
    bad = 0
    dupes = 0
    for r in control(base, "GET", f"/requests/{scenario}"):
        import base64
        body = base64.b64decode(r["body_b64"])
        topic = r["path"].rsplit("/", 1)[-1]
        try:
            if topic == "sync":
                rec = reader.read(avro.io.BinaryDecoder(io.BytesIO(body)))
                ok = rec["sum"] == hashlib.sha1(rec["id"].encode()).hexdigest() and rec["tags"] == ["load", "zts"]
                key = rec["id"]
            else:
                fields = dict(p.split("=", 1) for p in body.decode().split(";"))
                ok = fields["sum"] == hashlib.sha1(fields["id"].encode()).hexdigest()
                key = fields["id"]
        except Exception:
            ok, key = False, None
        if not ok or topic not in seen:
            bad += 1
            continue
        if key in seen[topic]:
            dupes += 1
        seen[topic].add(key)
    figures["received_sync"] = len(seen["sync"])
    figures["received_async"] = len(seen["async"])
    if bad or dupes:
        failures.append(f"{bad} damaged and {dupes} duplicate messages at the fabric")
    for topic in seen:
        if len(seen[topic]) != figures["requests"]:
            failures.append(f"fabric has {len(seen[topic])} distinct {topic} messages, expected {figures['requests']}")

    pool_warning = "delivery pool started with mirvo.async_queue_size = 10000 (this request: 777)"
    warned = sum(pool_warning in l for l in open(f"{work}/php-error.log", errors="replace"))
    figures["pool_setting_warnings"] = warned
    if not 1 <= warned <= 2:  # once in each process that served the virtual host
        failures.append(f"{warned} warnings about the virtual host's pool setting, expected one per process")
    failures += log_failures(work, pool_warning)

    rss = figures.get("rss_kib_at_quarters", [])
    if len(rss) == 4:
        growth = rss[3] - rss[1]
        figures["rss_growth_q2_to_q4_kib"] = growth
        if growth > max(4096, rss[1] // 20):
            failures.append(f"httpd memory grew by {growth} KiB between the second and the last quarter")

    control(base, "DELETE", f"/scenario/{scenario},{probe_scenario}")
    return verdict("threaded server", figures, failures)


if __name__ == "__main__":
    sys.exit(main())
