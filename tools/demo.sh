#!/usr/bin/env bash
# The main job: installs what is missing, builds the extension, starts a local HTTPS fabric,
# runs examples/quickstart.php against it and stops the fabric.
set -euo pipefail
. "$(dirname "$0")/common.sh"

"$MIRVO_ROOT/tools/setup.sh" --nts
if [ -x "$MIRVO_ROOT/tools/fabric/start.sh" ]; then
    "$MIRVO_ROOT/tools/fabric/start.sh" "$MIRVO_FABRIC_DIR" "$MIRVO_FABRIC_PORT_BASE"
    trap '"$MIRVO_ROOT/tools/fabric/stop.sh" "$MIRVO_FABRIC_DIR"' EXIT
fi
"$MIRVO_ROOT/tools/build.sh" nts
MIRVO_FABRIC_URL="https://127.0.0.1:$((MIRVO_FABRIC_PORT_BASE + 1))/fabric/" \
    /usr/bin/php8.2 -n -d extension="$(module_path nts)" "$MIRVO_ROOT/examples/quickstart.php"
