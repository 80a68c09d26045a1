#!/usr/bin/env bash
# Runs bench/spool.php: builds the NTS module, starts nginx (bench/nginx.sh) on
# MIRVO_BENCH_NGINX_PORT (default 18690) and, when none runs, the test fabric (for the fabric
# that answers in 1 s), runs the bench with Debian's php8.2 and its default ini, stops both.
#   bench/spool.sh [rounds]
set -euo pipefail
. "$(dirname "$0")/../tools/common.sh"

port=${MIRVO_BENCH_NGINX_PORT:-18690}
dir="$MIRVO_BUILD_DIR/bench-nginx"
spool="$MIRVO_BUILD_DIR/bench-spool"
"$MIRVO_ROOT/tools/build.sh" nts
stop_fabric=0
if ! curl -sf "http://127.0.0.1:$MIRVO_FABRIC_PORT_BASE/health" >/dev/null; then
    "$MIRVO_ROOT/tools/fabric/start.sh" "$MIRVO_FABRIC_DIR" "$MIRVO_FABRIC_PORT_BASE"
    stop_fabric=1
fi
"$MIRVO_ROOT/bench/nginx.sh" start "$dir" "$port"
cleanup() {
    "$MIRVO_ROOT/bench/nginx.sh" stop "$dir"
    [ "$stop_fabric" = 0 ] || "$MIRVO_ROOT/tools/fabric/stop.sh" "$MIRVO_FABRIC_DIR"
}
trap cleanup EXIT
rm -rf "$spool" && mkdir -m 0700 "$spool"
/usr/bin/php8.2 "$MIRVO_ROOT/bench/spool.php" "$(module_path nts)" "$port" "$dir" "$MIRVO_FABRIC_DIR/certs/ca.pem" \
    "$spool" "$MIRVO_FABRIC_PORT_BASE" "$@"
