#!/usr/bin/env bash
# Runs bench/churn.php: builds the NTS module, starts the local test fabric when none answers,
# and runs the bench with Debian's php8.2, the fabric's CA given as mirvo.cafile.
#   bench/churn.sh [seconds] [lanes] [per] [fabric delay ms] [ini=value ...]
# CHURN_MODULES=A.so,B.so,A.so,B.so compares builds side by side (default: this tree's).
set -euo pipefail
. "$(dirname "$0")/../tools/common.sh"

"$MIRVO_ROOT/tools/build.sh" nts
if ! (exec 3<>"/dev/tcp/127.0.0.1/$MIRVO_FABRIC_PORT_BASE") 2>/dev/null; then
    "$MIRVO_ROOT/tools/fabric/start.sh" "$MIRVO_FABRIC_DIR" "$MIRVO_FABRIC_PORT_BASE"
    trap '"$MIRVO_ROOT/tools/fabric/stop.sh" "$MIRVO_FABRIC_DIR"' EXIT
fi
mapfile -t ini < <(fabric_ini)
MIRVO_MODULE="$(module_path nts)" /usr/bin/php8.2 -n -d memory_limit=-1 -d extension="$(module_path nts)" "${ini[@]}" \
    "$MIRVO_ROOT/bench/churn.php" "$@"
