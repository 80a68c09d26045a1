#!/usr/bin/env bash
# Runs bench/transport.php: builds the NTS module, starts the local test fabric when none
# answers and nginx (bench/nginx.sh) on MIRVO_BENCH_NGINX_PORT (default 18590), and runs the
# bench with Debian's php8.2 and its default ini (which loads ext-curl), the fabric's CA given
# as mirvo.cafile. Arguments go to transport.php.
#   bench/transport.sh [sync messages] [async messages] [rounds]
set -euo pipefail
. "$(dirname "$0")/../tools/common.sh"

nginx_port=${MIRVO_BENCH_NGINX_PORT:-18590}
nginx_dir="$MIRVO_BUILD_DIR/bench-nginx"
"$MIRVO_ROOT/tools/build.sh" nts
cleanup=()
if ! (exec 3<>"/dev/tcp/127.0.0.1/$MIRVO_FABRIC_PORT_BASE") 2>/dev/null; then
    "$MIRVO_ROOT/tools/fabric/start.sh" "$MIRVO_FABRIC_DIR" "$MIRVO_FABRIC_PORT_BASE"
    cleanup+=("\"$MIRVO_ROOT/tools/fabric/stop.sh\" \"$MIRVO_FABRIC_DIR\"")
fi
# nginx serves the fabric's certificate, which exists once the fabric has started.
"$MIRVO_ROOT/bench/nginx.sh" start "$nginx_dir" "$nginx_port"
cleanup+=("\"$MIRVO_ROOT/bench/nginx.sh\" stop \"$nginx_dir\"")
trap 'for c in "${cleanup[@]}"; do eval "$c"; done' EXIT
mapfile -t ini < <(fabric_ini)
MIRVO_MODULE="$(module_path nts)" MIRVO_BENCH_NGINX_PORT="$nginx_port" \
    /usr/bin/php8.2 -d extension="$(module_path nts)" "${ini[@]}" "$MIRVO_ROOT/bench/transport.php" "$@"
