#!/usr/bin/env bash
# Installs what the build, tests and demo need on Debian 12: the missing Debian packages,
# then the PHP builds the tests run besides Debian's PHP 8.2 (built once from Debian's PHP
# sources by tools/build-php.sh, cached).
#   tools/setup.sh                 packages, PHP 8.2 ZTS debug, PHP 8.4 NTS and ZTS debug
#   tools/setup.sh --nts           packages only
#   tools/setup.sh --demo          only what tools/demo.sh needs: the build and the developer fabric
#   tools/setup.sh zts84 ...       packages and the builds named (zts, zts-asan, nts84, zts84)
set -euo pipefail
. "$(dirname "$0")/common.sh"

# Building the module against Debian's PHP 8.2.
build_packages=(build-essential autoconf libtool pkg-config rsync php8.2-cli php8.2-dev
    libcurl4-openssl-dev libsimdjson-dev libssl-dev)
# The local fabric (test and developer modes) and its certificates.
fabric_packages=(python3 python3-avro openssl ca-certificates)
# The test suite and its load checks: PHP extensions the tests use, valgrind, the web servers
# and load tools, the Debian package's tools, the frameworks the PHP library is tested with.
test_packages=(dpkg-dev curl php8.2-curl php8.2-igbinary php-parser valgrind apache2 apache2-dev wrk
    apache2-utils php8.2-fpm nginx-light libnginx-mod-http-echo dh-php debhelper lintian
    phpunit php-psr-log php-symfony-messenger php-symfony-event-dispatcher php-monolog php-laravel-framework)
packages=("${build_packages[@]}" "${fabric_packages[@]}")
[ "${1:-}" = --demo ] || packages+=("${test_packages[@]}")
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

builds=()
for a in "$@"; do
    case "$a" in --nts|--demo) ;; *) builds+=("$a") ;; esac
done
[ $# -gt 0 ] || builds=(zts nts84 zts84)
for rt in "${builds[@]}"; do
    "$MIRVO_ROOT/tools/build-php.sh" "$rt"
done
