#!/usr/bin/env bash
# Runs bench/call.php: the sendAsync call of a module built before (A) next to this tree's
# NTS module (B), against nginx (bench/nginx.sh) on MIRVO_BENCH_NGINX_PORT (default 18690),
# with Debian's php8.2; spool runs use $MIRVO_BUILD_DIR/bench-spool.
#   bench/call.sh A.so [rounds] [n]      e.g. bench/call.sh /tmp/before/nts/modules/mirvo.so 6 20000
set -euo pipefail
. "$(dirname "$0")/with_nginx.sh"
before=${1:?usage: call.sh BEFORE.so [rounds] [n]}
shift
spool="$MIRVO_BUILD_DIR/bench-spool"
rm -rf "$spool" && mkdir -m 0700 "$spool"
/usr/bin/php8.2 "$MIRVO_ROOT/bench/call.php" "$before" "$(module_path nts)" "$port" "$MIRVO_FABRIC_DIR/certs/ca.pem" "$spool" "$@"
