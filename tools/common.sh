# Shared settings of the build, test and demo scripts (sourced, not run).
MIRVO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MIRVO_CACHE=${MIRVO_CACHE:-/var/cache/mirvo}
MIRVO_BUILD_DIR=${MIRVO_BUILD_DIR:-$MIRVO_ROOT/build}
MIRVO_FABRIC_PORT_BASE=${MIRVO_FABRIC_PORT_BASE:-18440}
MIRVO_FABRIC_DIR=${MIRVO_FABRIC_DIR:-$MIRVO_BUILD_DIR/fabric}
MIRVO_ZTS_PREFIX=${MIRVO_ZTS_PREFIX:-$MIRVO_CACHE/php-8.2-zts-debug}
MIRVO_ZTS_ASAN_PREFIX=${MIRVO_ZTS_ASAN_PREFIX:-$MIRVO_CACHE/php-8.2-zts-debug-asan}
MIRVO_NTS84_PREFIX=${MIRVO_NTS84_PREFIX:-$MIRVO_CACHE/php-8.4-nts}
MIRVO_ZTS84_PREFIX=${MIRVO_ZTS84_PREFIX:-$MIRVO_CACHE/php-8.4-zts-debug}
MIRVO_JOBS=${MIRVO_JOBS:-$(nproc)}
export MIRVO_ZTS_ASAN_PREFIX MIRVO_NTS84_PREFIX MIRVO_ZTS84_PREFIX MIRVO_ROOT MIRVO_CACHE MIRVO_BUILD_DIR MIRVO_FABRIC_PORT_BASE MIRVO_FABRIC_DIR MIRVO_ZTS_PREFIX MIRVO_JOBS

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The prefix of a runtime: nts (Debian's PHP 8.2), zts (8.2, the debug build), zts-asan (that
# debug build with ASan and UBSan), nts84 (8.4, a release build) or zts84 (8.4, debug).
runtime_prefix() {
    case "$1" in
        nts) echo /usr ;;
        zts) echo "$MIRVO_ZTS_PREFIX" ;;
        zts-asan) echo "$MIRVO_ZTS_ASAN_PREFIX" ;;
        nts84) echo "$MIRVO_NTS84_PREFIX" ;;
        zts84) echo "$MIRVO_ZTS84_PREFIX" ;;
        *) echo "unknown runtime: $1" >&2; return 1 ;;
    esac
}

runtime_tool() {
    local suffix=
    [ "$1" = nts ] && suffix=8.2
    echo "$(runtime_prefix "$1")/bin/$2$suffix"
}

php_binary() { runtime_tool "$1" php; }
php_config_binary() { runtime_tool "$1" php-config; }
phpize_binary() { runtime_tool "$1" phpize; }

# Where the module of a runtime is built.
module_path() {
    echo "$MIRVO_BUILD_DIR/$1/modules/mirvo.so"
}

# php -d settings that point the module at the local test fabric: its CA and its portal.
fabric_ini() {
    printf '%s\n' -d "mirvo.cafile=$MIRVO_FABRIC_DIR/certs/ca.pem" \
        -d "mirvo.portal_url=https://127.0.0.1:$((MIRVO_FABRIC_PORT_BASE + 1))/merchant_onboarding"
}

log() { printf '==> %s\n' "$*" >&2; }
