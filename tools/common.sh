# Shared settings of the build, test and demo scripts (sourced, not run).
MIRVO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MIRVO_CACHE=${MIRVO_CACHE:-/var/cache/mirvo}
MIRVO_BUILD_DIR=${MIRVO_BUILD_DIR:-$MIRVO_ROOT/build}
MIRVO_FABRIC_PORT_BASE=${MIRVO_FABRIC_PORT_BASE:-18440}
MIRVO_FABRIC_DIR=${MIRVO_FABRIC_DIR:-$MIRVO_BUILD_DIR/fabric}
MIRVO_ZTS_PREFIX=${MIRVO_ZTS_PREFIX:-$MIRVO_CACHE/php-8.2-zts-debug}
MIRVO_JOBS=${MIRVO_JOBS:-$(nproc)}
export MIRVO_ROOT MIRVO_CACHE MIRVO_BUILD_DIR MIRVO_FABRIC_PORT_BASE MIRVO_FABRIC_DIR MIRVO_ZTS_PREFIX MIRVO_JOBS

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The php binary of a runtime: nts (Debian's PHP 8.2) or zts (the debug build).
php_binary() {
    case "$1" in
        nts) echo /usr/bin/php8.2 ;;
        zts) echo "$MIRVO_ZTS_PREFIX/bin/php" ;;
        *) echo "unknown runtime: $1" >&2; return 1 ;;
    esac
}

php_config_binary() {
    case "$1" in
        nts) echo /usr/bin/php-config8.2 ;;
        zts) echo "$MIRVO_ZTS_PREFIX/bin/php-config" ;;
    esac
}

phpize_binary() {
    case "$1" in
        nts) echo /usr/bin/phpize8.2 ;;
        zts) echo "$MIRVO_ZTS_PREFIX/bin/phpize" ;;
    esac
}

# Where the module of a runtime is built.
module_path() {
    echo "$MIRVO_BUILD_DIR/$1/modules/mirvo.so"
}

log() { printf '==> %s\n' "$*" >&2; }
