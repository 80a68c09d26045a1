#!/usr/bin/python3
"""PHP-FPM: the failure lines reach the pool's log (no error_log file: the SAPI's own log,
caught with catch_workers_output), rate-limited per child, never in the response and never
through the script's error handler; a report of a message queued in one request reaches the
callback of a later request of the same child. One static child, so that both requests meet
it. Prints one JSON line; exits non-zero when a check fails."""

import argparse
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fabric_control import control  # noqa: E402
from fpm_harness import HERE, Fpm, Nginx, add_check_arguments  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    add_check_arguments(p)
    args = p.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    base = f"https://127.0.0.1:{args.fabric_port_base + 1}/s"
    bad = control(args.fabric_port_base, "POST", "/scenario",
                  {"status": 400, "body": "refused\r\nfake line for fpm-secret-token", "keep_alive": True},
                  timeout=60)["id"]
    slow = control(args.fabric_port_base, "POST", "/scenario", {"delay_ms": 1000}, timeout=60)["id"]
    ini = dict(kv.split("=", 1) for kv in args.ini)
    ini["error_log"] = ""  # no file: PHP's log goes to the SAPI, FPM's pool log
    fpm = Fpm(work, args.module, ini=ini, binary=args.fpm, opcache=args.opcache)
    fpm.pool("reports", pm="static", max_children=1,
             env={"BAD_FABRIC": f"{base}/{bad}", "SLOW_FABRIC": f"{base}/{slow}"})
    fpm.install_script(f"{HERE}/fpm_reports_app.php")
    fpm.start()
    nginx = Nginx(work, args.port, fpm).start()
    try:
        answers = [nginx.get("/reports/fpm_reports_app.php?mode=fail") for _ in range(2)]
        queued = nginx.get("/reports/fpm_reports_app.php?mode=queue")
        later = nginx.get("/reports/fpm_reports_app.php?mode=later")
        time.sleep(0.5)
        fpm.stop()  # graceful: the child's exit writes the count of the lines left out
    finally:
        nginx.stop()
    log = open(f"{work}/fpm.log", errors="replace").read()
    lines = [l for l in log.splitlines() if "mirvo: message" in l]
    counts = [l for l in log.splitlines() if "more messages failed" in l]
    result = dict(
        answers=[a[1] for a in answers], statuses=[a[0] for a in answers],
        failure_lines=len(lines), count_lines=[l[l.index("mirvo:"):] for l in counts],
        token_in_log="fpm-secret-token" in log,
        escaped=all('answer: "refused\\x0d\\x0afake line for ***"' in l for l in lines),
        queued=queued[1], later=later[1])
    print(json.dumps(result), flush=True)
    ok = (result["answers"] == ["ok 0", "ok 0"] and result["failure_lines"] == 20
          and result["count_lines"] == ["mirvo: 40 more messages failed; their lines were left out (at most 20 a minute)"]
          and not result["token_in_log"] and result["escaped"] and result["later"] == '["earlier delivered"]')
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
