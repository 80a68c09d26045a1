#!/usr/bin/env bash
# Runs bench/distance.php: builds the NTS module, starts nginx (bench/nginx.sh) on
# MIRVO_BENCH_NGINX_PORT (default 18690, HTTP/2 on the next port) with the test fabric's
# certificate, runs the bench with Debian's php8.2 and its default ini (which loads ext-curl),
# and stops nginx.
#   bench/distance.sh [rounds] [messages] [ini=value ...]    e.g. bench/distance.sh 3 20000
set -euo pipefail
. "$(dirname "$0")/with_nginx.sh"
/usr/bin/php8.2 "$MIRVO_ROOT/bench/distance.php" "$(module_path nts)" "$port" "$dir" "$MIRVO_FABRIC_DIR/certs/ca.pem" "$@"
