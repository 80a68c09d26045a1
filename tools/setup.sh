#!/usr/bin/env bash
# Installs what the build, tests and demo need on Debian 12: the missing Debian packages,
# then the thread-safe debug PHP (built once from Debian's PHP source, cached).
#   tools/setup.sh          packages and the ZTS PHP
#   tools/setup.sh --nts    packages only
set -euo pipefail
. "$(dirname "$0")/common.sh"

packages=(
    build-essential autoconf libtool pkg-config dpkg-dev rsync openssl curl ca-certificates
    php8.2-cli php8.2-dev php8.2-curl php8.2-igbinary php-parser
    libcurl4-openssl-dev libsimdjson-dev
    python3 python3-avro
    valgrind apache2 apache2-dev wrk
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    log "installing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -q >/dev/null
    as_root apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "${1:-}" != "--nts" ]; then
    "$MIRVO_ROOT/tools/build-zts-php.sh"
fi
