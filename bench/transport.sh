#!/usr/bin/env bash
# Runs bench/transport.php: builds the NTS module, starts the local test fabric when none
# answers, and runs the bench with Debian's php8.2 and its default ini (which loads ext-curl),
# the fabric's CA given as mirvo.cafile. Arguments go to transport.php.
#   bench/transport.sh [sync messages] [async messages] [rounds]
set -euo pipefail
. "$(dirname "$0")/../tools/common.sh"

"$MIRVO_ROOT/tools/build.sh" nts
if ! (exec 3<>"/dev/tcp/127.0.0.1/$MIRVO_FABRIC_PORT_BASE") 2>/dev/null; then
    "$MIRVO_ROOT/tools/fabric/start.sh" "$MIRVO_FABRIC_DIR" "$MIRVO_FABRIC_PORT_BASE"
    trap '"$MIRVO_ROOT/tools/fabric/stop.sh" "$MIRVO_FABRIC_DIR"' EXIT
fi
mapfile -t ini < <(fabric_ini)
/usr/bin/php8.2 -d extension="$(module_path nts)" "${ini[@]}" "$MIRVO_ROOT/bench/transport.php" "$@"
