#!/usr/bin/env bash
# Runs bench/async.php: builds the NTS module, starts nginx (bench/nginx.sh) on
# MIRVO_BENCH_NGINX_PORT (default 18690) with the test fabric's certificate, runs the bench with
# Debian's php8.2 and its default ini (which loads ext-curl), and stops nginx.
#   bench/async.sh [rounds] [ini=value ...]      e.g. bench/async.sh 3 mirvo.async_workers=4
set -euo pipefail
. "$(dirname "$0")/with_nginx.sh"
/usr/bin/php8.2 "$MIRVO_ROOT/bench/async.php" "$(module_path nts)" "$port" "$dir" "$MIRVO_FABRIC_DIR/certs/ca.pem" "$@"
