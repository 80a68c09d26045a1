#!/usr/bin/python3
"""What PHP-FPM's process control does to messages still queued in its children, measured
against the local test fabric answering after 1 s (so each child still holds messages when
the master acts). Debian's php-fpm8.2 with the module, nginx in front, a pool of 8 children,
each request queueing K messages with unique ids; after the requests, the action; then the
fabric is asked which ids arrived. Figures only, no verdict.

    bench/fpm_stop.py --module build/nts/modules/mirvo.so --fabric-port-base B --port P \
        --ca build/fabric/certs/ca.pem --work build/bench-fpm

Cases: a graceful reload (SIGUSR2) with process_control_timeout 0 (Debian's default) and 10s;
pm = ondemand scale-down (process_idle_timeout 2s: SIGQUIT, then SIGKILL 1 s later); a static
pool recycling every 20 requests (pm.max_requests) against the 1-s fabric, next to the same
pool without recycling."""

import argparse
import base64
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "load"))
from fabric_control import control  # noqa: E402
from fpm_harness import HERE, Fpm, Nginx, wait_for  # noqa: E402


def arrived(base, scenario):
    ids = set()
    for r in control(base, "GET", f"/requests/{scenario}", timeout=300):
        body = base64.b64decode(r["body_b64"]).decode(errors="replace")
        ids.add(body.split(";")[0])
    return ids


def ab(url, n, concurrency):
    started = time.time()
    subprocess.run(["ab", "-q", "-n", str(n), "-c", str(concurrency), "-s", "120", url],
                   capture_output=True, text=True)
    return time.time() - started


def run_case(args, name, action, pm="static", process_control_timeout="0", max_requests=0, extra=None,
             requests=160, k=5):
    base = args.fabric_port_base
    fast = control(base, "POST", "/scenario", {"keep_alive": True}, timeout=300)["id"]
    slow = control(base, "POST", "/scenario", {"keep_alive": True, "delay_ms": 1000}, timeout=300)["id"]
    fabric = f"https://127.0.0.1:{base + 1}/s/"
    work = os.path.join(args.work, "".join(c if c.isalnum() else "-" for c in name))
    fpm = Fpm(work, args.module, ini={"mirvo.cafile": args.ca}, process_control_timeout=process_control_timeout)
    fpm.pool("bench", pm=pm, max_children=8, max_requests=max_requests, extra=extra,
             env={"MIRVO_LOAD_FABRIC": fabric + fast, "MIRVO_LOAD_ASYNC_FABRIC": fabric + slow})
    fpm.install_script(os.path.join(HERE, "fpm_app.php"))
    nginx = Nginx(work, args.port, fpm)
    figures = {"case": name}
    try:
        fpm.start()
        nginx.start()
        # The synchronous send of each request goes to a fast scenario: only the queued
        # messages wait for the slow fabric.
        url = nginx.url(f"/bench/fpm_app.php?k={k}")
        figures["seconds_for_requests"] = round(ab(url, requests, 16), 2)
        figures.update(action(fpm) or {})
        # Whatever is left in living children: give them time, then stop gracefully.
        time.sleep(1)
    finally:
        nginx.stop()
        fpm.process_control_timeout = "30s"
        try:
            fpm.stop(timeout=120)
        except RuntimeError:
            pass
    ids = arrived(base, slow)
    expected = requests * k
    got = len({i for i in ids if not i.endswith("-s")})
    figures.update(queued=expected, arrived=got, lost=expected - got, lost_percent=round(100 * (expected - got) / expected, 1),
                   children_killed=sum("exited on signal" in l for l in open(f"{work}/fpm.log")),
                   children_sigkilled=sum("SIGKILL" in l for l in open(f"{work}/fpm.log")))
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", required=True)
    ap.add_argument("--fabric-port-base", type=int, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    def reload(fpm):
        started = time.time()
        fpm.reload()
        return {"reload_seconds": round(time.time() - started, 2)}

    def idle(fpm):
        # ondemand: the children go idle after the requests; the master stops them after
        # process_idle_timeout (2 s), SIGKILL one second after its SIGQUIT.
        started = time.time()
        wait_for(lambda: not fpm.children(), 30, 0.1)
        return {"idle_stop_seconds": round(time.time() - started, 2)}

    results = [
        run_case(args, "reload, process_control_timeout 0", reload, process_control_timeout="0"),
        run_case(args, "reload, process_control_timeout 10s", reload, process_control_timeout="10s"),
        # More messages per child than it delivers before the master's idle stop reaches it.
        run_case(args, "pm ondemand, idle 2s", idle, pm="ondemand", process_control_timeout="10s",
                 extra={"pm.process_idle_timeout": "2s"}, k=20),
    ]
    # Recycling against the slow fabric: requests a second, with and without pm.max_requests.
    for max_requests in (0, 20):
        def nothing(fpm):
            return {}
        r = run_case(args, f"static, pm.max_requests {max_requests}", nothing, process_control_timeout="30s",
                     max_requests=max_requests, requests=320, k=3)
        r["requests_per_s"] = round(320 / r["seconds_for_requests"], 1)
        results.append(r)
    for r in results:
        print(json.dumps(r))


if __name__ == "__main__":
    sys.exit(main())
