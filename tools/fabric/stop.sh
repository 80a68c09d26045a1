#!/bin/bash
# stop.sh RUNDIR: stop the fabric whose pid is in RUNDIR/fabric.pid (SIGTERM, after 5 s SIGKILL)
# and wait until it is gone. Does nothing (successfully) when none runs.
set -euo pipefail

rundir=${1:?usage: stop.sh RUNDIR}
pidfile=$rundir/fabric.pid
[[ -s $pidfile ]] || { echo "stop.sh: no fabric running from $rundir"; exit 0; }
pid=$(cat "$pidfile")

# Running and not merely a zombie waiting for its (re)parent to reap it.
alive() {
    kill -0 "$pid" 2>/dev/null || return 1
    local stat
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [[ ${stat%% *} != Z ]]
}

# Only the pid named in the file, and only if it still is our fabric (pids get reused).
if ! alive || ! grep -qa "fabric.py" "/proc/$pid/cmdline" 2>/dev/null; then
    echo "stop.sh: pid $pid from $pidfile is not a running fabric; removing the stale file"
    rm -f "$pidfile"
    exit 0
fi
kill -TERM "$pid"
for ((i = 0; i < 100; i++)); do
    alive || break
    sleep 0.05
done
if alive; then
    echo "stop.sh: pid $pid ignored SIGTERM for 5 s; sending SIGKILL" >&2
    kill -KILL "$pid" 2>/dev/null || true
    while alive; do sleep 0.05; done
fi
rm -f "$pidfile"
echo "stop.sh: fabric pid $pid stopped"
