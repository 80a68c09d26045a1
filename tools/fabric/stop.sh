#!/bin/bash
# stop.sh RUNDIR: stop the fabric whose pid is in RUNDIR/fabric.pid (SIGTERM, after 5 s SIGKILL)
# and wait until it is gone. Does nothing (successfully) when none runs.
set -euo pipefail

rundir=${1:?usage: stop.sh RUNDIR}
pidfile=$rundir/fabric.pid
[[ -s $pidfile ]] || { echo "stop.sh: no fabric running from $rundir"; exit 0; }
pid=$(cat "$pidfile")

# Only the pid named in the file, and only if it still is our fabric (pids get reused).
if ! kill -0 "$pid" 2>/dev/null || ! grep -qa "fabric.py" "/proc/$pid/cmdline" 2>/dev/null; then
    echo "stop.sh: pid $pid from $pidfile is not a running fabric; removing the stale file"
    rm -f "$pidfile"
    exit 0
fi
kill -TERM "$pid"
for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    echo "stop.sh: pid $pid ignored SIGTERM for 5 s; sending SIGKILL" >&2
    kill -KILL "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
fi
rm -f "$pidfile"
echo "stop.sh: fabric pid $pid stopped"
