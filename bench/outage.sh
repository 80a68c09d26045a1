#!/usr/bin/env bash
# Runs bench/outage.php against the local test fabric (bench/with_fabric.sh).
#   bench/outage.sh [rate=1000]
exec "$(dirname "$0")/with_fabric.sh" "$(dirname "$0")/outage.php" "$@"
