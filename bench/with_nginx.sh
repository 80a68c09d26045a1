# Sourced by the bench scripts that run against nginx: builds the NTS module, starts nginx
# (bench/nginx.sh) on MIRVO_BENCH_NGINX_PORT (default 18690) with the test fabric's
# certificate, and stops it when the script exits. Leaves $port and $dir set.
. "$(dirname "${BASH_SOURCE[0]}")/../tools/common.sh"

port=${MIRVO_BENCH_NGINX_PORT:-18690}
dir="$MIRVO_BUILD_DIR/bench-nginx"
[ -f "$MIRVO_FABRIC_DIR/certs/good.pem" ] || "$MIRVO_ROOT/tools/fabric/certs.sh" "$MIRVO_FABRIC_DIR/certs"
"$MIRVO_ROOT/tools/build.sh" nts
"$MIRVO_ROOT/bench/nginx.sh" start "$dir" "$port"
trap '"$MIRVO_ROOT/bench/nginx.sh" stop "$dir"' EXIT
