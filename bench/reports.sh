#!/usr/bin/env bash
# Runs bench/reports.php: builds the NTS module, starts nginx (bench/nginx.sh) on
# MIRVO_BENCH_NGINX_PORT (default 18690) with the test fabric's certificate, runs the bench with
# Debian's php8.2, and stops nginx.
#   bench/reports.sh [rounds] [n] [order]      order: also mirvo.async_order = topic
set -euo pipefail
. "$(dirname "$0")/../tools/common.sh"

port=${MIRVO_BENCH_NGINX_PORT:-18690}
dir="$MIRVO_BUILD_DIR/bench-nginx"
[ -f "$MIRVO_FABRIC_DIR/certs/good.pem" ] || "$MIRVO_ROOT/tools/fabric/certs.sh" "$MIRVO_FABRIC_DIR/certs"
"$MIRVO_ROOT/tools/build.sh" nts
"$MIRVO_ROOT/bench/nginx.sh" start "$dir" "$port"
trap '"$MIRVO_ROOT/bench/nginx.sh" stop "$dir"' EXIT
/usr/bin/php8.2 -n "$MIRVO_ROOT/bench/reports.php" "$(module_path nts)" "$port" "$MIRVO_FABRIC_DIR/certs/ca.pem" "$@"
