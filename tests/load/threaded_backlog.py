#!/usr/bin/python3
"""Threaded-server backlog check: Apache httpd (event MPM, 2 processes x 16 threads) with the
ZTS PHP module, a spool directory and a memory queue of 4, against a fabric that answers each
message after 100 ms. Every request queues 8 messages, so most of them wait on disk while 15
other threads of the process queue theirs, and waits for its own 8 delivery reports through
Mirvo::poll. Passes when every request got exactly its own reports, all delivered, the fabric
received every message once, and the error logs show no crash, assertion or leak."""

import argparse
import base64
import json
import os
import pwd
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from threaded_server import BAD_LOG_WORDS, control, wait_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

CONF = """\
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
SetEnv MIRVO_LOAD_FABRIC {fabric}
SetEnv MIRVO_BACKLOG_NOTES {work}/queued.txt
"""

INI = """\
extension={module}
memory_limit=128M
display_errors=Off
log_errors=On
error_log={work}/php-error.log
report_memleaks=On
zend.assertions=1
mirvo.spool_dir={work}/spool
mirvo.async_queue_size=4
"""

PER_REQUEST = 8


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--php-prefix", required=True)
    ap.add_argument("--module", required=True)
    ap.add_argument("--fabric-port-base", type=int, required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--port", type=int, default=18482)
    ap.add_argument("--requests", type=int, default=640)
    ap.add_argument("--concurrency", type=int, default=32)
    ap.add_argument("--ini", action="append", default=[], metavar="NAME=VALUE",
                    help="a php.ini setting of the servers (repeatable), e.g. mirvo.cafile=ca.pem")
    args = ap.parse_args()

    work = os.path.abspath(args.work)
    subprocess.run(["rm", "-rf", f"{work}/spool"], check=True)
    os.makedirs(f"{work}/www", exist_ok=True)
    # The spool belongs to the user the server's threads run as, and to nobody else.
    os.makedirs(f"{work}/spool", mode=0o700)
    www = pwd.getpwnam("www-data")
    os.chown(f"{work}/spool", www.pw_uid, www.pw_gid)
    for name in ("error.log", "php-error.log", "queued.txt"):
        open(f"{work}/{name}", "w").close()
        os.chmod(f"{work}/{name}", 0o666)
    with open(f"{HERE}/backlog_app.php") as src, open(f"{work}/www/backlog_app.php", "w") as dst:
        dst.write(src.read())

    base = args.fabric_port_base
    scenario = control(base, "POST", "/scenario", {"delay_ms": 100, "keep_alive": True})["id"]
    fabric = f"https://127.0.0.1:{base + 1}/s/{scenario}/"
    with open(f"{work}/httpd.conf", "w") as f:
        f.write(CONF.format(work=work, port=args.port, php_prefix=args.php_prefix, fabric=fabric))
    with open(f"{work}/php.ini", "w") as f:
        f.write(INI.format(module=args.module, work=work))
        for setting in args.ini:
            name, sep, value = setting.partition("=")
            if not sep or not name.strip():
                ap.error(f"--ini wants NAME=VALUE, not {setting!r}")
            f.write(f'{name.strip()}="{value}"\n')

    httpd = subprocess.Popen(["/usr/sbin/apache2", "-f", f"{work}/httpd.conf", "-DFOREGROUND"],
                             stdout=subprocess.DEVNULL, stderr=open(f"{work}/httpd.stderr", "w"))
    failures = []
    figures = {"requests": args.requests, "messages": args.requests * PER_REQUEST}
    try:
        if not wait_port(args.port, 15):
            raise SystemExit("httpd did not start; see " + work)
        started = time.time()
        ab = subprocess.run(["ab", "-q", "-n", str(args.requests), "-c", str(args.concurrency), "-s", "180",
                             f"http://127.0.0.1:{args.port}/backlog_app.php"], capture_output=True, text=True)
        figures["seconds"] = round(time.time() - started, 1)
        out = ab.stdout
        complete = int(next((l.split()[-1] for l in out.splitlines() if l.startswith("Complete requests")), "0"))
        failed = int(next((l.split()[2] for l in out.splitlines() if l.startswith("Failed requests")), "-1"))
        non2xx = int(next((l.split()[-1] for l in out.splitlines() if l.startswith("Non-2xx responses")), "0"))
        figures["non_2xx"] = non2xx
        if ab.returncode != 0 or complete != args.requests or failed != 0 or non2xx != 0:
            failures.append(f"ab rc={ab.returncode} complete={complete} failed={failed} non-2xx={non2xx}\n"
                            f"{out[-600:]}{ab.stderr[-400:]}")
        control(base, "GET", f"/wait/{scenario}?n={figures['messages']}&timeout_ms=120000")
    finally:
        httpd.send_signal(signal.SIGTERM)
        try:
            httpd.wait(60)
        except subprocess.TimeoutExpired:
            httpd.kill()
            httpd.wait()
            failures.append("httpd did not stop within 60 s of SIGTERM")

    bodies = [base64.b64decode(r["body_b64"]) for r in control(base, "GET", f"/requests/{scenario}")]
    figures["received"] = len(bodies)
    figures["distinct"] = len(set(bodies))
    if len(set(bodies)) != figures["messages"] or len(bodies) != figures["messages"]:
        failures.append(f"the fabric got {len(bodies)} messages ({len(set(bodies))} distinct), "
                        f"expected {figures['messages']} once each")
    queued = [int(l) for l in open(f"{work}/queued.txt") if l.strip()]
    figures["requests_beyond_memory_queue"] = sum(q > 4 for q in queued)
    if figures["requests_beyond_memory_queue"] < len(queued) // 2:
        failures.append(f"only {figures['requests_beyond_memory_queue']} of {len(queued)} requests saw messages "
                        "waiting on disk: the check did not exercise the backlog")
    wrong = [l for l in open(f"{work}/php-error.log", errors="replace") if "mirvo backlog check:" in l]
    figures["requests_with_wrong_reports"] = len(wrong)
    if wrong:
        failures.append(f"{len(wrong)} requests did not get exactly their own reports, e.g.\n  "
                        + "\n  ".join(l.strip() for l in wrong[:5]))
    for name in ("error.log", "php-error.log", "httpd.stderr"):
        text = open(f"{work}/{name}", errors="replace").read()
        hits = [l for l in text.splitlines() if any(w in l for w in BAD_LOG_WORDS) and "mirvo backlog check:" not in l]
        if hits:
            failures.append(f"{name}:\n  " + "\n  ".join(hits[:10]))
    left = [n for n in os.listdir(f"{work}/spool") if n.startswith("spool-")]
    figures["spool_files_left"] = len(left)

    control(base, "DELETE", f"/scenario/{scenario}")
    print("threaded backlog:", json.dumps(figures))
    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    print("threaded backlog: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
