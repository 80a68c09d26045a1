#!/usr/bin/env bash
# Builds PHP 8.2 thread-safe with debugging (leak reports, arginfo assertions) from Debian's
# own php8.2 source package, plus its Apache module, into $MIRVO_ZTS_PREFIX. Skips the work
# when a build made with the same options is already there.
#   tools/build-zts-php.sh           the ZTS debug PHP with its Apache module
#   tools/build-zts-php.sh --asan    the same PHP built with ASan and UBSan (no Apache module)
set -euo pipefail
. "$(dirname "$0")/common.sh"

options=(--enable-zts --enable-debug --disable-all --enable-cli --disable-cgi --disable-phpdbg
    --enable-pcntl --enable-posix --enable-ctype --enable-tokenizer --enable-sockets)
prefix=$MIRVO_ZTS_PREFIX
if [ "${1:-}" = "--asan" ]; then
    prefix=$MIRVO_ZTS_ASAN_PREFIX
    options+=(--enable-address-sanitizer --enable-undefined-sanitizer)
else
    options+=(--with-apxs2=/usr/bin/apxs2)
fi
MIRVO_ZTS_PREFIX=$prefix
stamp="$MIRVO_ZTS_PREFIX/.mirvo-build"
want="${options[*]}"
if [ -x "$MIRVO_ZTS_PREFIX/bin/php" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
    exit 0
fi

as_root mkdir -p "$MIRVO_CACHE"
src_list=/etc/apt/sources.list.d/mirvo-php-source.sources
srcinfo=$(apt-cache showsrc php8.2 2>/dev/null || true)
if ! grep -q '^Version:' <<<"$srcinfo"; then
    # The machine lists only binary packages: add source entries for the same archives.
    log "adding Debian source entries ($src_list)"
    {
        for f in /etc/apt/sources.list.d/*.sources; do
            [ "$f" = "$src_list" ] && continue
            if grep -q 'debian' "$f" && grep -qE '^Types:([[:space:]]+deb)+[[:space:]]*$' "$f"; then
                sed -e 's/^Types:.*/Types: deb-src/' "$f"
                echo
            fi
        done
        if [ -f /etc/apt/sources.list ]; then
            grep -E '^deb [^#]*debian' /etc/apt/sources.list | sed -e 's/^deb /Types: deb-src\nURIs: /' \
                | awk '/^URIs:/{n=split($0,a," "); print "URIs: " a[2]; printf "Suites: %s\nComponents:", a[3]; for(i=4;i<=n;i++) printf " %s", a[i]; print "\n"; next} {print}'
        fi
    } | as_root tee "$src_list" >/dev/null
    as_root apt-get update -q >/dev/null
fi

work="$MIRVO_ZTS_PREFIX.src"
as_root rm -rf "$work"
as_root mkdir -p "$work"
cd "$work"
# The newest version whose files the archive still serves (security updates sometimes list
# a source package that only the binary archive carries).
got=
for v in $(apt-cache showsrc php8.2 | awk '/^Version:/{print $2}' | sort -rV | uniq); do
    if as_root apt-get source -q --download-only "php8.2=$v" >/dev/null 2>&1; then
        got=$v
        break
    fi
done
[ -n "$got" ] || { echo "could not download Debian's php8.2 source package" >&2; exit 1; }
log "building PHP $got (ZTS, debug) from Debian's source package"
as_root dpkg-source -x ./*.dsc src >/dev/null
cd src
as_root ./buildconf --force >/dev/null 2>&1
as_root ./configure --prefix="$MIRVO_ZTS_PREFIX" "${options[@]}" >"$work/configure.log" 2>&1 \
    || { tail -n 30 "$work/configure.log" >&2; exit 1; }
as_root make -j"$MIRVO_JOBS" >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; exit 1; }
# install-cli and friends leave Apache's configuration alone (the full install would
# register the module with the system's httpd); the Apache module is copied by hand.
as_root make install-cli install-headers install-build install-programs >"$work/install.log" 2>&1
[ -f libs/libphp.so ] && as_root mkdir -p "$MIRVO_ZTS_PREFIX/lib" && as_root cp libs/libphp.so "$MIRVO_ZTS_PREFIX/lib/libphp.so"
# Debian's phpize takes the libtool macros from <prefix>/share/aclocal, where Debian's own
# packages keep them in /usr/share/aclocal.
as_root mkdir -p "$MIRVO_ZTS_PREFIX/share"
[ -e "$MIRVO_ZTS_PREFIX/share/aclocal" ] || as_root ln -s /usr/share/aclocal "$MIRVO_ZTS_PREFIX/share/aclocal"
echo "$want" | as_root tee "$stamp" >/dev/null
cd /
as_root rm -rf "$work"
log "ZTS PHP ready: $("$MIRVO_ZTS_PREFIX/bin/php" -r 'echo PHP_VERSION, " ZTS=", PHP_ZTS, " DEBUG=", PHP_DEBUG;')"
