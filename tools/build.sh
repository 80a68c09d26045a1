#!/usr/bin/env bash
# Builds the extension for one runtime in $MIRVO_BUILD_DIR/<runtime>, as a user builds it:
# the tests give the local fabric's CA and portal at run time (mirvo.cafile, mirvo.portal_url;
# see fabric_ini in common.sh). Incremental: configure runs again only when config.m4 or the
# options change.
#   tools/build.sh nts|zts|nts84|zts84|zts-asan [extra configure options]
# zts-asan builds against the sanitizer PHP with the module's own ASan/UBSan switch on.
set -euo pipefail
. "$(dirname "$0")/common.sh"

rt=${1:?usage: build.sh nts|zts|nts84|zts84|zts-asan [configure options]}
shift
[ "$rt" = zts-asan ] && set -- --enable-mirvo-sanitizers "$@"
dir="$MIRVO_BUILD_DIR/$rt"
mkdir -p "$dir"
# By content, not times: a copied file gets the current time, so make rebuilds it even when
# the source's own time went backwards (a restored file); unchanged files are left alone.
rsync -rlpc "$MIRVO_ROOT/config.m4" "$MIRVO_ROOT/mirvo.stub.php" "$MIRVO_ROOT/mirvo_arginfo.h" "$dir/"
rsync -rlpc --delete --exclude '*.lo' --exclude '*.o' --exclude '*.dep' --exclude '.libs' \
    "$MIRVO_ROOT/src/" "$dir/src/"

options=(--enable-mirvo --with-php-config="$(php_config_binary "$rt")" "$@")
# config.m4 lists the sources at configure time: a new .cpp file needs a new configure.
sources=$(cd "$dir" && find src -name '*.cpp' | LC_ALL=C sort | sha1sum | cut -c1-40)
want="$(sha1sum "$dir/config.m4" | cut -c1-40) $sources ${options[*]}"
cd "$dir"
if [ ! -f Makefile ] || [ "$(cat .mirvo-configured 2>/dev/null)" != "$want" ]; then
    log "configuring mirvo for $rt"
    # Objects and dependency files of an earlier source set may name files that are gone.
    find src \( -name "*.dep" -o -name "*.lo" -o -name "*.o" \) -delete 2>/dev/null || true
    "$(phpize_binary "$rt")" >phpize.log 2>&1 || { cat phpize.log >&2; exit 1; }
    ./configure "${options[@]}" >configure.log 2>&1 || { tail -n 20 configure.log >&2; exit 1; }
    echo "$want" >.mirvo-configured
fi
make -j"$MIRVO_JOBS" >make.log 2>&1 || { grep -E 'error|Error' make.log | head -n 40 >&2; exit 1; }
if grep -E 'warning:' make.log >&2; then
    echo "build for $rt has warnings (see $dir/make.log)" >&2
    exit 1
fi
log "built $(module_path "$rt")"
