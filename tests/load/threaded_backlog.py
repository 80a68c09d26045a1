#!/usr/bin/python3
"""Threaded-server backlog check: Apache httpd (event MPM, 2 processes x 16 threads) with the
ZTS PHP module, a spool directory and a memory queue of 4, against a fabric that answers each
message after 100 ms. Every request queues 8 messages, so most of them wait on disk while 15
other threads of the process queue theirs, and waits for its own 8 delivery reports through
Mirvo::poll. Passes when every request got exactly its own reports, all delivered, the fabric
received every message once, and the error logs show no crash, assertion or leak."""

import argparse
import base64
import os
import pwd
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from threaded_server import (HERE, ab, add_server_arguments, control, httpd_running, log_failures,  # noqa: E402
                             verdict, write_httpd_conf, write_php_ini)

PER_REQUEST = 8


def main():
    ap = argparse.ArgumentParser()
    add_server_arguments(ap, port=18482, requests=640)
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
    write_httpd_conf(work, args.port, args.php_prefix,
                     {"MIRVO_LOAD_FABRIC": fabric, "MIRVO_BACKLOG_NOTES": f"{work}/queued.txt"})
    write_php_ini(ap, work, args.module, {"mirvo.spool_dir": f"{work}/spool", "mirvo.async_queue_size": 4}, args.ini)

    failures = []
    figures = {"requests": args.requests, "messages": args.requests * PER_REQUEST}
    with httpd_running(work, args.port, failures):
        started = time.time()
        non2xx, failure = ab(f"http://127.0.0.1:{args.port}/backlog_app.php", args.requests, args.concurrency, 180)
        figures["seconds"] = round(time.time() - started, 1)
        figures["non_2xx"] = non2xx
        if failure:
            failures.append(failure)
        control(base, "GET", f"/wait/{scenario}?n={figures['messages']}&timeout_ms=120000")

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
    failures += log_failures(work, "mirvo backlog check:")
    left = [n for n in os.listdir(f"{work}/spool") if n.startswith("spool-")]
    figures["spool_files_left"] = len(left)

    control(base, "DELETE", f"/scenario/{scenario}")
    return verdict("threaded backlog", figures, failures)


if __name__ == "__main__":
    sys.exit(main())
