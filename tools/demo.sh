#!/usr/bin/env bash
# The main job: installs what the demo needs (the build tools and the developer fabric's, not
# the test suite's), builds the extension, starts the local developer fabric with the example
# schemas, runs examples/quickstart.php against it, stops the fabric.
set -euo pipefail
. "$(dirname "$0")/common.sh"

"$MIRVO_ROOT/tools/setup.sh" --demo
"$MIRVO_ROOT/tools/fabric/certs.sh" "$MIRVO_FABRIC_DIR/certs" >/dev/null
"$MIRVO_ROOT/tools/build.sh" nts

port=$((MIRVO_FABRIC_PORT_BASE + 1))
pidfile="$MIRVO_FABRIC_DIR/dev.pid"
/usr/bin/python3 "$MIRVO_ROOT/tools/fabric/fabric.py" dev --port "$port" \
    --certs "$MIRVO_FABRIC_DIR/certs" --schemas "$MIRVO_ROOT/examples/schemas" --pid-file "$pidfile" \
    --burst-gap-ms 300 &
fabric=$!
stop_fabric() {
    if kill -0 "$fabric" 2>/dev/null; then
        kill -TERM "$fabric"
        wait "$fabric" || true
    fi
}
trap stop_fabric EXIT
for _ in $(seq 100); do
    [ -s "$pidfile" ] && break
    kill -0 "$fabric" 2>/dev/null || { echo "the developer fabric did not start" >&2; exit 1; }
    sleep 0.1
done
[ -s "$pidfile" ] || { echo "the developer fabric did not start in time" >&2; exit 1; }

# The developer fabric's CA and portal as php.ini settings, the way a user points an
# installed module at a fabric with a private CA.
MIRVO_FABRIC_URL="https://127.0.0.1:$port/fabric/" MIRVO_SCHEMAS="$MIRVO_ROOT/examples/schemas" \
    /usr/bin/php8.2 -n -d extension="$(module_path nts)" \
    -d mirvo.cafile="$MIRVO_FABRIC_DIR/certs/ca.pem" -d mirvo.portal_url="https://127.0.0.1:$port/merchant_onboarding" \
    "$MIRVO_ROOT/examples/quickstart.php"
# Give the fabric a moment to print the last lines before its summary.
sleep 0.3
