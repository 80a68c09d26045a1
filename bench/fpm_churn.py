#!/usr/bin/python3
"""Churn under real PHP-FPM: recycled children against a slow fabric, with the spool. Debian's
php-fpm8.2 with the module (the harness of tests/load/fpm_harness.py), nginx in front, a static
pool whose children serve pm.max_requests requests each and are then replaced; each request
lives LIFE seconds, queueing N messages with sendAsync at a steady pace, to a scenario of the
test fabric that answers 200 after DELAY ms. CLIENTS load-generator threads send requests back
to back for SECONDS. Then one last request stays until every message has reached the fabric
and no ended process's spool file is left (its child adopts what the others left), then
flushes; the master is stopped gracefully, and the fabric's record says how often each message (by path, and by Idempotency-Key) arrived.
Figures only, no verdict. Run through bench/fpm_churn.sh, which starts the fabric."""

import argparse
import base64
import collections
import json
import os
import re
import shutil
import statistics
import sys
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "load"))
sys.path.insert(0, HERE)
from fabric_control import control  # noqa: E402
from fpm_harness import Fpm, Nginx, running_as_root  # noqa: E402

CHURN_PATH = re.compile(r"/(c\d+-r\d+-\d+)$")


def get(url, timeout=300):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")
    except OSError as e:
        return 0, str(e)


def load(nginx, seconds, clients, per, life):
    """clients threads sending requests back to back for seconds; (queued, tags, request
    times, failed requests)."""
    lock = threading.Lock()
    queued, times, failed = [0], [], []
    tags = []
    end = time.time() + seconds

    def client(c):
        r = 0
        while time.time() < end:
            tag = f"c{c}-r{r}"
            r += 1
            started = time.time()
            status, body = get(nginx.url(f"/churn/fpm_churn_app.php?tag={tag}&n={per}&life={life}"))
            took = time.time() - started
            with lock:
                tags.append(tag)
                times.append(took)
                if status == 200 and body.split()[0].isdigit():
                    queued[0] += int(body.split()[0])
                else:
                    failed.append(f"{status} {body[:120]}")
    threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return queued[0], tags, times, failed


def child_lives(log):
    """Seconds from start to exit of every child FPM logged, and how many ended on a signal."""
    lives, signalled = [], 0
    for line in open(log, errors="replace"):
        m = re.search(r"child \d+ exited (with code \d+|on signal \d+).* after ([\d.]+) seconds from start", line)
        if m:
            lives.append(float(m.group(2)))
            signalled += m.group(1).startswith("on signal")
    return lives, signalled


def run(args, module_label):
    base = args.fabric_port_base
    scenario = control(base, "POST", "/scenario", {"delay_ms": args.delay_ms, "keep_alive": True}, timeout=300)["id"]
    work = os.path.join(args.work, f"run-{scenario}")
    spool = os.path.join(work, "spool")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(spool, 0o700)
    if running_as_root():
        shutil.chown(spool, "www-data", "www-data")
    ini = {"mirvo.cafile": args.ca}
    ini.update(kv.split("=", 1) for kv in args.ini)
    fpm = Fpm(work, args.module, ini=ini, process_control_timeout="30s")
    fpm.pool("churn", pm="static", max_children=args.children, max_requests=args.max_requests,
             admin={"mirvo.spool_dir": spool},
             env={"CHURN_FABRIC": f"https://127.0.0.1:{base + 1}/s/{scenario}"})
    fpm.install_script(os.path.join(HERE, "fpm_churn_app.php"))
    nginx = Nginx(work, args.port, fpm)
    try:
        fpm.start()
        nginx.start()
        started = time.time()
        queued, tags, times, failed = load(nginx, args.seconds, args.clients, args.per, args.life)
        load_s = time.time() - started
        wanted = len(tags) * args.per
        started = time.time()
        status, drained = get(nginx.url(f"/churn/fpm_churn_app.php?drain=1&wanted={queued}&scenario={scenario}"
                                        f"&control=http://127.0.0.1:{base}"))
        drain_s = time.time() - started
    finally:
        nginx.stop()
        fpm.stop(timeout=120)
    requests = [r for r in control(base, "GET", f"/requests/{scenario}", timeout=300) if CHURN_PATH.search(r["path"])]
    counts = collections.Counter(CHURN_PATH.search(r["path"]).group(1) for r in requests)
    keys = collections.defaultdict(set)
    for r in requests:
        keys[CHURN_PATH.search(r["path"]).group(1)].add(
            ",".join(v for n, v in r["headers"] if n.lower() == "idempotency-key"))
    control(base, "DELETE", f"/scenario/{scenario}", timeout=300)
    every = {f"{t}-{i}" for t in tags for i in range(args.per)}
    hist = collections.Counter(counts[m] for m in every)
    lives, signalled = child_lives(f"{work}/fpm.log")
    lives.sort()
    left = [f for f in os.listdir(spool) if f.startswith("spool-")]
    return {
        "module": module_label,
        "children": args.children, "pm.max_requests": args.max_requests, "clients": args.clients,
        "fabric_delay_s": args.delay_ms / 1000, "ini": args.ini,
        "requests": len(tags), "failed_requests": len(failed), "failed_examples": failed[:3],
        "request_s_median": round(statistics.median(times), 2) if times else None,
        "load_s": round(load_s, 1), "requests_per_s": round(len(tags) / load_s, 1),
        "children_ended": len(lives), "child_life_s_median": round(lives[len(lives) // 2], 2) if lives else None,
        "child_life_s_max": round(lives[-1], 2) if lives else None, "children_on_signal": signalled,
        "messages": wanted, "taken": queued,
        "lost": hist[0], "once": hist[1], "twice": hist[2], "more": sum(n for k, n in hist.items() if k > 2),
        "twice_percent": round(100 * hist[2] / max(wanted, 1), 2),
        "times_reached": {str(k): n for k, n in sorted(hist.items())},
        "twice_with_other_keys": sum(1 for m in every if len(keys[m]) > 1),
        "drain": f"{status} {drained.strip()}", "drain_s": round(drain_s, 1),
        "spool_files_left": len(left), "bad_log_lines": fpm.bad_log_lines()[:5],
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", required=True, help="comma-separated: each runs the whole case in turn")
    ap.add_argument("--fabric-port-base", type=int, required=True)
    ap.add_argument("--port", type=int, required=True, help="nginx's port")
    ap.add_argument("--ca", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--children", type=int, default=8)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--max-requests", type=int, default=1)
    ap.add_argument("--per", type=int, default=10)
    ap.add_argument("--life", type=float, default=0.7)
    ap.add_argument("--delay-ms", type=int, default=1000)
    ap.add_argument("--ini", action="append", default=[], help="name=value for php.ini")
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)
    for module in args.module.split(","):
        args.module = module
        print(json.dumps(run(args, module)), flush=True)


if __name__ == "__main__":
    sys.exit(main())
