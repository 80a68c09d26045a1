#!/usr/bin/env bash
# The Debian package of the extension for Debian's PHP 8.2, built the way Debian packages PHP
# extensions (debhelper and dh-php: mods-available/mirvo.ini with a priority, phpenmod on
# install, phpdismod on removal), with /usr/bin/mirvo-failed, the README and changelog in
# /usr/share/doc and a stub for IDEs; checked with lintian (no errors or warnings allowed).
#   tools/deb.sh [configure options]           builds $MIRVO_BUILD_DIR/deb/php8.2-mirvo_<version>_amd64.deb
#   tools/deb.sh --check [configure options]   builds it, installs it into Debian's PHP, checks
#                                              php -m, php --ri mirvo, mirvo-failed --help, the
#                                              documents and stub, one send to the local test
#                                              fabric, then purges it and checks nothing is left
# Configure options are the build's (e.g. --with-mirvo-production-url=URL). --check needs the
# test fabric running (tools/test.sh starts it) and root; the package is installed only for
# the check: Debian's php8.2 with -n (how the tests run it) never loads it.
set -euo pipefail
. "$(dirname "$0")/common.sh"

check=0
if [ "${1:-}" = --check ]; then
    check=1
    shift
fi
version=$(sed -n 's/^#define PHP_MIRVO_VERSION "\(.*\)"/\1/p' "$MIRVO_ROOT/src/module/php_mirvo.h")
revision=1
out="$MIRVO_BUILD_DIR/deb"
tree="$out/php-mirvo-$version"
deb="$out/php8.2-mirvo_${version}-${revision}_amd64.deb"

rm -rf "$out"
mkdir -p "$tree"
cp -a "$MIRVO_ROOT/config.m4" "$MIRVO_ROOT/mirvo.stub.php" "$MIRVO_ROOT/mirvo_arginfo.h" "$MIRVO_ROOT/README.md" \
    "$MIRVO_ROOT/src" "$MIRVO_ROOT/lib" "$MIRVO_ROOT/bin" "$tree/"
cp -a "$MIRVO_ROOT/packaging/debian" "$tree/debian"
cat >"$tree/debian/changelog" <<EOF
php-mirvo ($version-$revision) unstable; urgency=medium

  * mirvo $version for Debian's PHP 8.2: the extension (mods-available/mirvo.ini,
    enabled for every SAPI), the PHP library Mirvo\\ for Symfony Messenger,
    Monolog and Laravel, /usr/bin/mirvo-failed for the messages background
    delivery gave up on, and a stub of the class for IDEs.

 -- mirvo developers <dev@mirvo.example>  $(date -R -d "@$(git -C "$MIRVO_ROOT" log -1 --format=%ct 2>/dev/null || date +%s)")
EOF
log "building $(basename "$deb")"
(cd "$tree" && MIRVO_CONFIGURE_OPTIONS="$*" DEB_BUILD_OPTIONS="nocheck parallel=$MIRVO_JOBS" \
    dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) || { tail -n 40 "$out/build.log" >&2; exit 1; }
[ -f "$deb" ] || { echo "no $deb after the build (see $out/build.log)" >&2; exit 1; }
if grep -E '\.(cpp|h|c):[0-9]+(:[0-9]+)?: warning:' "$out/build.log" >&2; then
    echo "the package build has compiler warnings (see $out/build.log)" >&2
    exit 1
fi
# Warnings fail too: each one the package keeps is explained in its lintian-overrides.
lintian --fail-on error,warning "$deb" >"$out/lintian.log" 2>&1 || { cat "$out/lintian.log" >&2; exit 1; }
log "built $deb ($(grep -c "^[EWIPX]: " "$out/lintian.log" || true) lintian remarks: $out/lintian.log)"
[ "$check" = 1 ] || exit 0

# Installed only between here and the purge; the purge runs on every exit path. The lock is
# held from the install to the purge: a check running beside this one waits for it.
exec 9>/tmp/mirvo-apt.lock
as_root flock 9
purge() {
    if dpkg-query -W -f='${Status}' php8.2-mirvo 2>/dev/null | grep -q 'ok installed\|config-files'; then
        as_root dpkg --purge php8.2-mirvo >"$out/purge.log" 2>&1
    fi
}
purge
trap purge EXIT
as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "$deb" >"$out/install.log" 2>&1 \
    || { cat "$out/install.log" >&2; exit 1; }

failures=()
php8.2 -m | grep -qx mirvo || failures+=("php -m does not list mirvo")
info=$(php8.2 --ri mirvo 2>&1) || failures+=("php --ri mirvo failed: $info")
grep -q "^version => $version\$" <<<"$info" || failures+=("php --ri mirvo does not show version $version")
[ -f /etc/php/8.2/mods-available/mirvo.ini ] || failures+=("no /etc/php/8.2/mods-available/mirvo.ini")
[ -L /etc/php/8.2/cli/conf.d/20-mirvo.ini ] || failures+=("phpenmod made no /etc/php/8.2/cli/conf.d/20-mirvo.ini")
! php8.2 -n -m | grep -qx mirvo || failures+=("php -n loads the installed module")
# What an operator needs beside the module: the tool on the PATH, the documents, the stub.
help=$(mirvo-failed --help 2>&1) || failures+=("mirvo-failed --help exited $?: $help")
[ "$(command -v mirvo-failed)" = /usr/bin/mirvo-failed ] || failures+=("mirvo-failed is not /usr/bin/mirvo-failed")
grep -q '^usage: mirvo-failed' <<<"$help" || failures+=("mirvo-failed --help printed: $help")
for doc in README.md.gz changelog.Debian.gz copyright; do
    [ -f "/usr/share/doc/php8.2-mirvo/$doc" ] || failures+=("no /usr/share/doc/php8.2-mirvo/$doc")
done
stub=/usr/share/php/Mirvo/stubs/mirvo.php
php8.2 -n -l "$stub" >/dev/null 2>&1 && grep -q '^class Mirvo' "$stub" && ! grep -q UNKNOWN "$stub" \
    || failures+=("no usable stub in $stub")
# One real send through the installed module, checked at the fabric.
control="http://127.0.0.1:$MIRVO_FABRIC_PORT_BASE"
id=$(curl -sf -X POST "$control/scenario" -d '{}' | sed -n 's/.*"id": *"\([^"]*\)".*/\1/p')
status=$(php8.2 -d "mirvo.cafile=$MIRVO_FABRIC_DIR/certs/ca.pem" -r '
    $m = new Mirvo($argv[1], "fabric-token", "capability-token");
    echo $m->send("/deb", "from the Debian package");' "https://127.0.0.1:$((MIRVO_FABRIC_PORT_BASE + 1))/s/$id" 2>&1) || true
count=$(curl -sf "$control/count/$id" | sed -n 's/.*"count": *\([0-9]*\).*/\1/p')
[ "$status" = 200 ] && [ "$count" = 1 ] || failures+=("send through the installed module: status $status, fabric got ${count:-?}")
# The PHP library where Debian's PHP finds libraries (/usr/share/php/Mirvo): one log record
# through Debian's Monolog and the installed handler.
id=$(curl -sf -X POST "$control/scenario" -d '{}' | sed -n 's/.*"id": *"\([^"]*\)".*/\1/p')
lib=$(php8.2 -d "mirvo.cafile=$MIRVO_FABRIC_DIR/certs/ca.pem" -r '
    require "Mirvo/autoload.php"; require "Monolog/autoload.php";
    $log = new Monolog\Logger("deb", [new Mirvo\Monolog\MirvoHandler(new Mirvo($argv[1], null, "t"), "/log", batchSize: 1, async: false)]);
    $log->info("from the Debian package");' "https://127.0.0.1:$((MIRVO_FABRIC_PORT_BASE + 1))/s/$id" 2>&1) || true
count=$(curl -sf "$control/count/$id" | sed -n 's/.*"count": *\([0-9]*\).*/\1/p')
[ -z "$lib" ] && [ "$count" = 1 ] || failures+=("log record through /usr/share/php/Mirvo: ${lib:-no output}, fabric got ${count:-?}")

purge
trap - EXIT
dpkg-query -W -f='${Status}' php8.2-mirvo 2>/dev/null | grep -q installed && failures+=("still installed after the purge")
leftovers=$(find /etc/php /usr/lib/php /usr/share/php /usr/share/doc /usr/share/man /usr/bin -iname '*mirvo*' 2>/dev/null || true)
[ -z "$leftovers" ] || failures+=("left after the purge: $leftovers")
! php8.2 -m | grep -qx mirvo || failures+=("php -m still lists mirvo after the purge")

if [ ${#failures[@]} -gt 0 ]; then
    printf 'Debian package: %s\n' "${failures[@]}" >&2
    exit 1
fi
log "Debian package: installed, php -m, php --ri mirvo, mirvo-failed --help, README, changelog and stub, one send (200, at the fabric once), one log record through /usr/share/php/Mirvo, purged clean"
