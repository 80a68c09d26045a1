#!/usr/bin/env bash
# Runs bench/churn.php against the local test fabric (bench/with_fabric.sh).
#   bench/churn.sh [seconds] [lanes] [per] [fabric delay ms] [ini=value ...]
# CHURN_MODULES=A.so,B.so,A.so,B.so compares builds side by side (default: this tree's).
exec "$(dirname "$0")/with_fabric.sh" "$(dirname "$0")/churn.php" "$@"
