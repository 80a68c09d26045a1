#!/usr/bin/env bash
# Runs a bench script against the local test fabric: builds the NTS module, starts the fabric
# when none answers on MIRVO_FABRIC_PORT_BASE (and stops it afterwards), and runs the script
# with Debian's php8.2, the module and the fabric's CA given as settings (a Python script gets
# them as --module, --fabric-port-base and --ca; MIRVO_BENCH_MODULES overrides the module).
#   bench/with_fabric.sh bench/SCRIPT.php|bench/SCRIPT.py [arguments...]
set -euo pipefail
. "$(dirname "$0")/../tools/common.sh"

"$MIRVO_ROOT/tools/build.sh" nts
if ! (exec 3<>"/dev/tcp/127.0.0.1/$MIRVO_FABRIC_PORT_BASE") 2>/dev/null; then
    "$MIRVO_ROOT/tools/fabric/start.sh" "$MIRVO_FABRIC_DIR" "$MIRVO_FABRIC_PORT_BASE"
    trap '"$MIRVO_ROOT/tools/fabric/stop.sh" "$MIRVO_FABRIC_DIR"' EXIT
fi
script=$1
shift
if [[ $script == *.py ]]; then
    /usr/bin/python3 "$script" --module "${MIRVO_BENCH_MODULES:-$(module_path nts)}" \
        --fabric-port-base "$MIRVO_FABRIC_PORT_BASE" --ca "$MIRVO_FABRIC_DIR/certs/ca.pem" "$@"
    exit
fi
mapfile -t ini < <(fabric_ini)
MIRVO_MODULE="$(module_path nts)" /usr/bin/php8.2 -n -d memory_limit=-1 -d extension="$(module_path nts)" "${ini[@]}" \
    "$script" "$@"
