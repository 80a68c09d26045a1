#!/usr/bin/python3
"""PHP-FPM load check: Debian's php-fpm8.2 (its opcache, a php.ini of our own) with the module,
nginx in front, a static pool of 8 children. Each request sends one message synchronously and
K asynchronously, each with a unique id. Three stages:

1. per-pool settings: a second pool sets mirvo.cafile, mirvo.async_workers, mirvo.timeout
   (php_admin_value) and mirvo.async_queue_size (php_value); php.ini gives no CA at all. Its
   children must use those values: a checked send passes with the pool's CA, 4 workers run,
   a 3-s answer is given up after 1 s, and the information page shows each value.
2. steady load (no recycling): every message at the fabric exactly once, the fabric
   connections bounded by what the children may open, the children's RSS flat.
3. recycling and reloads: pm.max_requests = 100 and three graceful reloads (SIGUSR2) while
   the load runs, process_control_timeout = 10s: nothing lost, nothing twice, no child
   killed.

Prints one JSON line of figures per stage; exits non-zero on any failure."""

import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fabric_control import control  # noqa: E402
from fpm_harness import HERE, Fpm, Nginx, add_fpm_arguments  # noqa: E402

# A pool worker keeps at most 2 x 16 connections; a child also keeps one for send.
CONNECTIONS_PER_WORKER = 32


def ab(url, n, concurrency):
    """Runs ab; (complete, failures text or None)."""
    run = subprocess.run(["ab", "-q", "-n", str(n), "-c", str(concurrency), "-s", "120", url],
                         capture_output=True, text=True)
    out = run.stdout

    def field(prefix, index=-1, default="0"):
        return int(next((l.split()[index] for l in out.splitlines() if l.startswith(prefix)), default))
    complete = field("Complete requests")
    failed = field("Failed requests", 2, "-1")
    non2xx = field("Non-2xx responses")
    if run.returncode != 0 or complete != n or failed != 0 or non2xx != 0:
        return complete, f"ab rc={run.returncode} complete={complete} failed={failed} non-2xx={non2xx}\n" \
                         f"{out[-600:]}{run.stderr[-300:]}"
    return complete, None


def check_messages(base, scenario, requests, k):
    """Every message of `requests` requests at the fabric exactly once, body intact."""
    records = control(base, "GET", f"/requests/{scenario}")
    seen = {}
    bad = 0
    for r in records:
        try:
            body = base64.b64decode(r["body_b64"]).decode()
            fields = dict(p.split("=", 1) for p in body.split(";"))
            if fields["sum"] != hashlib.sha1(fields["id"].encode()).hexdigest():
                raise ValueError
            seen[fields["id"]] = seen.get(fields["id"], 0) + 1
        except Exception:
            bad += 1
    sync = sum(1 for i in seen if i.endswith("-s"))
    asynchronous = len(seen) - sync
    dupes = sum(c - 1 for c in seen.values() if c > 1)
    figures = {"sync": sync, "async": asynchronous, "duplicates": dupes, "damaged": bad,
               "connections": len({r["conn"] for r in records})}
    problems = []
    if bad or dupes:
        problems.append(f"{bad} damaged and {dupes} duplicate messages at the fabric")
    if sync != requests or asynchronous != requests * k:
        problems.append(f"fabric has {sync} sync and {asynchronous} async messages, expected {requests} and "
                        f"{requests * k}")
    return figures, problems


def wait_count(base, scenario, n, timeout=120):
    return control(base, "GET", f"/wait/{scenario}?n={n}&timeout_ms={int(timeout * 1000)}")["count"]


def settings_stage(base, slow, fpm, nginx, failures):
    status, body = nginx.get("/settings/fpm_settings.php")
    try:
        r = json.loads(body)
    except ValueError:
        failures.append(f"settings pool: HTTP {status}: {body[:400]}")
        return {}
    rows, ini = r["rows"], r["ini"]
    expect = {
        "checked send with the pool's mirvo.cafile": r["checked_send"] == 200,
        "CA bundle row names the pool's CA": rows.get("CA bundle", "").startswith(fpm.ini_ca + " (mirvo.cafile)"),
        "4 workers (mirvo.async_workers)": rows.get("async workers running") == "4",
        # Seconds of limit, so that even a busy machine gets the request there first.
        "a 30-s answer given up after 3 s (mirvo.timeout)": r["slow_status"] == 0 and 2.95 <= r["slow_seconds"] < 13,
        "async delivered": r["stats"]["delivered"] == 1,
        "ini rows": (ini.get("mirvo.async_workers"), ini.get("mirvo.timeout"), ini.get("mirvo.async_queue_size"))
                    == ("4", "3", "500"),
        "information page rows": (rows.get("mirvo.async_workers"), rows.get("mirvo.timeout"),
                                  rows.get("mirvo.async_queue_size")) == ("4", "3", "500"),
    }
    for what, ok in expect.items():
        if not ok:
            failures.append(f"settings pool: not in force: {what} ({json.dumps(r)[:600]})")
    # A time-out's 0 is no proof that the fabric did not get the message.
    slow_got = control(base, "GET", f"/count/{slow}")["count"]
    return {"checked_send": r["checked_send"], "workers": rows.get("async workers running"),
            "slow_seconds": r["slow_seconds"], "slow_status": r["slow_status"], "slow_fabric_got": slow_got,
            "ssl_verify_result": r["ssl_verify_result"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", required=True)
    ap.add_argument("--fabric-port-base", type=int, required=True)
    ap.add_argument("--port", type=int, required=True, help="nginx's port")
    ap.add_argument("--work", required=True)
    ap.add_argument("--ca", required=True, help="the fabric's CA (given per pool, not in php.ini)")
    ap.add_argument("--requests", type=int, default=4000, help="requests of the steady stage")
    ap.add_argument("--recycle-requests", type=int, default=6000)
    ap.add_argument("--async-per-request", type=int, default=3)
    ap.add_argument("--concurrency", type=int, default=16)
    add_fpm_arguments(ap)
    args = ap.parse_args()

    base = args.fabric_port_base
    k = args.async_per_request
    steady = control(base, "POST", "/scenario", {"keep_alive": True})["id"]
    recycle = control(base, "POST", "/scenario", {"keep_alive": True})["id"]
    settings = control(base, "POST", "/scenario", {"keep_alive": True})["id"]
    slow = control(base, "POST", "/scenario", {"delay_ms": 30000})["id"]
    fabric = f"https://127.0.0.1:{base + 1}/s/"

    fpm = Fpm(args.work, args.module, process_control_timeout="10s", binary=args.fpm, opcache=args.opcache)
    fpm.ini_ca = args.ca
    children = 8
    load = fpm.pool("load", pm="static", max_children=children, admin={"mirvo.cafile": args.ca},
                    env={"MIRVO_LOAD_FABRIC": fabric + steady})
    fpm.pool("settings", pm="static", max_children=1,
             admin={"mirvo.cafile": args.ca, "mirvo.async_workers": 4, "mirvo.timeout": 3},
             values={"mirvo.async_queue_size": 500},
             env={"MIRVO_LOAD_FABRIC": fabric + settings, "MIRVO_SLOW_FABRIC": fabric + slow})
    for script in ("fpm_app.php", "fpm_settings.php"):
        fpm.install_script(os.path.join(HERE, script))
    failures = []
    nginx = Nginx(args.work, args.port, fpm)
    try:
        fpm.start()
        nginx.start()

        figures = settings_stage(base, slow, fpm, nginx, failures)
        print("fpm settings:", json.dumps(figures), flush=True)

        # Steady load: four quarters, RSS of the load pool's children after each.
        url = nginx.url(f"/load/fpm_app.php?k={k}")
        quarter = args.requests // 4
        started = time.time()
        rss = []
        for q in range(4):
            _, problem = ab(url, quarter, args.concurrency)
            if problem:
                failures.append(f"steady quarter {q + 1}: {problem}")
            # Once the quarter's messages have left (a slow machine's queues still hold them).
            wait_count(base, steady, quarter * (q + 1) * (1 + k))
            rss.append(fpm.children_rss_kib())
        elapsed = time.time() - started
        total = quarter * 4
        wait_count(base, steady, total * (1 + k))
        figures, problems = check_messages(base, steady, total, k)
        failures += problems
        figures.update(requests=total, seconds=round(elapsed, 1), requests_per_s=round(total / elapsed),
                       rss_kib_at_quarters=rss, connections_per_child=round(figures["connections"] / children, 1))
        bound = children * (1 + 2 * CONNECTIONS_PER_WORKER)
        if figures["connections"] > bound:
            failures.append(f"steady: {figures['connections']} fabric connections, more than {bound}")
        growth = rss[3] - rss[1]
        figures["rss_growth_q2_to_q4_kib"] = growth
        if growth > max(4096, rss[1] // 20):
            failures.append(f"steady: the children's memory grew by {growth} KiB between the second and last quarter")
        print("fpm steady:", json.dumps(figures), flush=True)

        # Recycling and reloads under load.
        load["max_requests"] = 100
        load["env"]["MIRVO_LOAD_FABRIC"] = fabric + recycle
        fpm.reload()
        result = {}
        runner = threading.Thread(target=lambda: result.update(
            zip(("complete", "problem"), ab(nginx.url(f"/load/fpm_app.php?k={k}"), args.recycle_requests,
                                            args.concurrency))))
        started = time.time()
        runner.start()
        # Reloads at a fifth, two fifths and three fifths of the messages, while requests run.
        reloads = 0
        expected = args.recycle_requests * (1 + k)
        for share in (0.2, 0.4, 0.6):
            while runner.is_alive() and control(base, "GET", f"/count/{recycle}")["count"] < share * expected:
                time.sleep(0.05)
            if runner.is_alive():
                fpm.reload()
                reloads += 1
        runner.join()
        elapsed = time.time() - started
        if result.get("problem"):
            failures.append(f"recycling: {result['problem']}")
        wait_count(base, recycle, args.recycle_requests * (1 + k))
        figures, problems = check_messages(base, recycle, args.recycle_requests, k)
        failures += problems
        figures.update(requests=args.recycle_requests, seconds=round(elapsed, 1), reloads_during_load=reloads,
                       requests_per_s=round(args.recycle_requests / elapsed))
        if reloads < 3:
            failures.append(f"recycling: the load ended after {reloads} reloads; raise --recycle-requests")
        print("fpm recycling:", json.dumps(figures), flush=True)
    except Exception as e:  # a harness that could not start is a failure, not a crash
        failures.append(f"{type(e).__name__}: {e}")
    finally:
        nginx.stop()
        try:
            status = fpm.stop()
            if status not in (0, None):
                failures.append(f"php-fpm exited with {status}")
        except RuntimeError as e:
            failures.append(str(e))
    failures += fpm.bad_log_lines()[:10]
    control(base, "DELETE", f"/scenario/{steady},{recycle},{settings},{slow}")
    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    print("fpm: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
