#!/bin/bash
# start.sh RUNDIR [PORT_BASE]: start the test fabric in the background.
# Certificates in RUNDIR/certs (certs.sh), log in RUNDIR/fabric.log, pid in RUNDIR/fabric.pid,
# port base in RUNDIR/port_base. Returns once the five serving ports answer (at most ~10 s),
# fails loudly (with the log's tail) otherwise. Refuses to start a second fabric on RUNDIR.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rundir=${1:?usage: start.sh RUNDIR [PORT_BASE]}
base=${2:-18440}
mkdir -p "$rundir"
rundir=$(cd "$rundir" && pwd)
pidfile=$rundir/fabric.pid
log=$rundir/fabric.log

if [[ -s $pidfile ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    echo "start.sh: a fabric already runs from $rundir (pid $(cat "$pidfile")); stop.sh it first" >&2
    exit 1
fi
rm -f "$pidfile"

"$here/certs.sh" "$rundir/certs"

t0=$(date +%s%N)
# The fabric stands in for a server on another machine: as root it gets the CPU before the
# clients and whatever else keeps a busy machine loaded, so that its answers stay prompt.
prio=()
[[ $(id -u) == 0 ]] && prio=(nice -n -10)
# --new-session: the fabric leaves the starting shell's session, so it outlives it
"${prio[@]}" /usr/bin/python3 "$here/fabric.py" test --certs "$rundir/certs" --port-base "$base" \
    --pid-file "$pidfile" --new-session >>"$log" 2>&1 </dev/null &
pid=$!

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

health_ok() {  # GET /health on the control port, with bash alone
    local reply
    exec 3<>"/dev/tcp/127.0.0.1/$base" || return 1
    printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
    reply=$(timeout 2 cat <&3 || true)
    exec 3<&-
    [[ $reply == "HTTP/1.1 200 "* && $reply == *'"ok": true'* ]]
}

for ((i = 0; i < 200; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "start.sh: the fabric exited during start-up; end of $log:" >&2
        tail -n 20 "$log" >&2
        exit 1
    fi
    if [[ -s $pidfile ]]; then
        all=1
        for p in "$base" $((base + 1)) $((base + 2)) $((base + 3)) $((base + 4)); do
            port_open "$p" || { all=0; break; }
        done
        if ((all)) && health_ok 2>/dev/null; then
            echo "$base" >"$rundir/port_base"
            ms=$((($(date +%s%N) - t0) / 1000000))
            echo "start.sh: fabric pid $(cat "$pidfile") ready in ${ms} ms on 127.0.0.1:$base-$((base + 4)) (log $log)"
            exit 0
        fi
    fi
    sleep 0.05
done
echo "start.sh: the fabric did not answer on all ports within 10 s; end of $log:" >&2
tail -n 20 "$log" >&2
kill "$pid" 2>/dev/null || true
rm -f "$pidfile"
exit 1
