#!/usr/bin/env bash
# Runs bench/fpm_churn.py (recycled PHP-FPM children against a slow fabric, spool on) against
# the local test fabric (bench/with_fabric.sh), nginx on MIRVO_BENCH_FPM_PORT (default 18695).
#   bench/fpm_churn.sh [--seconds 20] [--children 8] [--clients 8] [--max-requests 1] [--per 10]
#       [--life 0.7] [--delay-ms 1000] [--ini name=value ...]
# MIRVO_BENCH_MODULES=A.so,B.so,A.so,B.so compares builds side by side (default: this tree's).
. "$(dirname "$0")/../tools/common.sh"
exec "$(dirname "$0")/with_fabric.sh" "$(dirname "$0")/fpm_churn.py" --port "${MIRVO_BENCH_FPM_PORT:-18695}" \
    --work "$MIRVO_BUILD_DIR/bench-fpm-churn" "$@"
