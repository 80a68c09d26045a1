#!/usr/bin/env bash
# Runs bench/reports.php: builds the NTS module, starts nginx (bench/nginx.sh) on
# MIRVO_BENCH_NGINX_PORT (default 18690) with the test fabric's certificate, runs the bench with
# Debian's php8.2, and stops nginx.
#   bench/reports.sh [rounds] [n] [order]      order: also mirvo.async_order = topic
set -euo pipefail
. "$(dirname "$0")/with_nginx.sh"
/usr/bin/php8.2 -n "$MIRVO_ROOT/bench/reports.php" "$(module_path nts)" "$port" "$MIRVO_FABRIC_DIR/certs/ca.pem" "$@"
