#!/usr/bin/python3
"""PHP-FPM with the write-ahead spool (mirvo.spool_dir): messages queued in children that
die before they could deliver them are delivered by the children of the next start.

1. fast stop: a static pool of 4 children queues bursts to a fabric that answers in 1 s (slow enough that the
   children still hold messages when they go: a pool keeps up to 128 in flight per child),
   and the master gets SIGTERM at once (children end without module shutdown). A new master
   on the same spool directory serves a few requests: its children adopt the dead children's
   files.
2. ondemand idle kill: pm = ondemand, process_idle_timeout = 1s, the same bursts; once the
   idle children are gone (they had left messages in the spool: their exit starts no transfer),
   one request starts a child that adopts them.

Each stage: every message taken reaches the fabric (none lost); a message the fabric had
read from a child killed before its answer arrived comes again once its attempt's time limit
has passed (counted, at least once by design), with the key of its first arrival; no spool
file is left. Prints one JSON line per stage; exits non-zero on a loss or a repeat with
another key."""

import argparse
import json
import os
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fabric_control import control  # noqa: E402
from fpm_harness import HERE, Fpm, Nginx, add_check_arguments, running_as_root  # noqa: E402


def burst(nginx, pool, tag, requests, per_request):
    """requests requests at once, each queueing per_request messages; the number taken."""
    taken = [0] * requests

    def one(i):
        status, body = nginx.get(f"/{pool}/fpm_spool_app.php?tag={tag}{i}&n={per_request}")
        taken[i] = int(body) if status == 200 and body.strip().isdigit() else 0
    threads = [threading.Thread(target=one, args=(i,)) for i in range(requests)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(taken), [f"{tag}{i}-{k}" for i in range(requests) for k in range(per_request)]


def ended_files(spool):
    """Spool files whose process has ended (the pid in the name)."""
    names = [f for f in os.listdir(spool) if f.startswith("spool-")]
    return [f for f in names if not os.path.exists(f"/proc/{f.split('-')[1]}")]


def stage(name, args, spool, scenario, pool_options, end):
    work = f"{args.work}/{name.replace(' ', '-')}"
    shutil.rmtree(work, ignore_errors=True)
    fabric = f"https://127.0.0.1:{args.fabric_port_base + 1}/s/{scenario}"
    ini = dict(kv.split("=", 1) for kv in args.ini)
    fpm = Fpm(work, args.module, ini=ini, binary=args.fpm, opcache=args.opcache)
    fpm.pool("spool", admin={"mirvo.spool_dir": spool}, env={"SPOOL_FABRIC": fabric}, **pool_options)
    fpm.install_script(f"{HERE}/fpm_spool_app.php")
    fpm.start()
    nginx = Nginx(work, args.port, fpm).start()
    try:
        taken, expected = burst(nginx, "spool", "m", args.requests, args.messages)
        left_at_end = end(fpm)
        # The next start: a few requests, so that several children adopt.
        if fpm.process.poll() is not None:
            fpm.start()
        started = time.time()
        own, own_paths = burst(nginx, "spool", "after", 4, 1)
        # Every message taken, each at least once (a duplicate must not stand in for a missing one).
        wanted = {f"/s/{scenario}/{p}" for p in expected + own_paths}
        deadline = time.time() + 240
        round_ = 0
        recovered = None
        while True:
            paths = control(args.fabric_port_base, "GET", f"/paths/{scenario}", timeout=400)
            if recovered is None and wanted <= set(paths):
                recovered = time.time() - started
            # Then until no file of an ended process is left: what a killed child had in
            # flight is sent again once its attempt's time limit has passed, and only then
            # can the repeats be counted.
            if (recovered is not None and not ended_files(spool)) or time.time() > deadline:
                break
            # Traffic goes on, as it does in production: an ondemand child lives only while
            # requests come (its idle kill leaves what it adopted for the next one).
            round_ += 1
            more, more_paths = burst(nginx, "spool", f"more{round_}-", 1, 1)
            wanted |= {f"/s/{scenario}/{p}" for p in more_paths}
            time.sleep(0.5)
        seconds = time.time() - started
        recovered = seconds if recovered is None else recovered
        counts = {}
        for p in paths:
            counts[p] = counts.get(p, 0) + 1
        missing = [p for p in expected if f"/s/{scenario}/{p}" not in counts]
        twice = sum(1 for c in counts.values() if c > 1)
        more = sum(1 for c in counts.values() if c > 2)
        # A message sent again by another process carries its first key, or a receiver could
        # not drop the repeat.
        keys = {}
        for r in control(args.fabric_port_base, "GET", f"/requests/{scenario}", timeout=400):
            keys.setdefault(r["path"], set()).add(
                ",".join(v for n, v in r["headers"] if n.lower() == "idempotency-key"))
        other_keys = sum(1 for k in keys.values() if len(k) > 1)
        count = len(paths)
        # The children end (their own files, all done, go with them); the adopted files are gone.
        time.sleep(1)
        fpm.stop()
        files = [f for f in os.listdir(spool) if f.startswith("spool-")]
        result = dict(stage=name, taken=taken, expected=len(expected), spool_files_after_end=left_at_end,
                      delivered_distinct=len(expected) - len(missing), twice=twice, more_than_twice=more,
                      twice_with_other_keys=other_keys, fabric_requests=count,
                      recovery_s=round(recovered, 1), settled_s=round(seconds, 1),
                      spool_files_left=len(files),
                      bad_log_lines=fpm.bad_log_lines()[:5])
        print(json.dumps(result), flush=True)
        return taken == len(expected) and not missing and left_at_end > 0 and not other_keys
    finally:
        nginx.stop()
        if fpm.process and fpm.process.poll() is None:
            fpm.stop(fast=True)


def main():
    p = argparse.ArgumentParser()
    add_check_arguments(p)
    p.add_argument("--requests", type=int, default=40)
    p.add_argument("--messages", type=int, default=50)
    args = p.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    ok = True
    for name, pool_options in [("fast stop", dict(pm="static", max_children=4)),
                               ("ondemand idle kill", dict(pm="ondemand", max_children=4,
                                                           extra={"pm.process_idle_timeout": "1s"}))]:
        spool = f"{args.work}/spool-{name.replace(' ', '-')}"
        shutil.rmtree(spool, ignore_errors=True)
        os.makedirs(spool, 0o700)
        if running_as_root():
            shutil.chown(spool, "www-data", "www-data")
        scenario = control(args.fabric_port_base, "POST", "/scenario", {"delay_ms": 1000, "keep_alive": True},
                           timeout=400)["id"]

        def spool_files(spool=spool):
            return len([f for f in os.listdir(spool) if f.startswith("spool-")])

        def end(fpm, name=name):
            if name == "fast stop":
                fpm.stop(fast=True)
            else:
                # Until the master has ended every idle child.
                deadline = time.time() + 30
                while fpm.children() and time.time() < deadline:
                    time.sleep(0.2)
            return spool_files()
        ok = stage(name, args, spool, scenario, pool_options, end) and ok
        control(args.fabric_port_base, "DELETE", f"/scenario/{scenario}", timeout=400)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
