#!/usr/bin/env bash
# Builds a PHP from Debian's own source package into the cache ($MIRVO_CACHE), one prefix per
# runtime. Skips the work when a build made with the same options is already there.
#   tools/build-php.sh zts        PHP 8.2 (bookworm's php8.2), thread-safe with debugging (leak
#                                 reports, arginfo assertions), with its Apache module
#   tools/build-php.sh zts-asan   the same PHP built with ASan and UBSan (no Apache module)
#   tools/build-php.sh nts84      PHP 8.4 (trixie's php8.4), non-thread-safe release build, as
#                                 a distribution ships it (with openssl, curl and php-fpm)
#   tools/build-php.sh zts84      PHP 8.4, thread-safe with debugging, with its Apache module
# Debian 12 lists no PHP 8.4: trixie's source index is added in a file of its own, on the
# machine's own Debian mirror. When the archive no longer serves the files of the version it
# lists, the version pinned in its row is fetched from the mirror's pool and checked against the
# checksums kept here.
set -euo pipefail
. "$(dirname "$0")/common.sh"

# One row per runtime: the Debian source package, the Debian release whose sources it comes
# from (- : the machine's own), a version the mirror's pool keeps when the archive no longer
# serves the listed one (- : none; its files' checksums below), and the kind of build. A new
# PHP version is one more row (and its prefix in common.sh's runtime_prefix).
#   runtime    package  suite    pin        kind
runtimes="
    zts        php8.2   -        -          debug-apache
    zts-asan   php8.2   -        -          debug-sanitizers
    nts84      php8.4   trixie   8.4.16-1   release
    zts84      php8.4   trixie   8.4.16-1   debug-apache
"
# SHA-256 of the pinned versions' files (the .dsc covers Debian's changes).
declare -A pin_checksums=(
    [8.4.16-1]="9f2172c07beb78b91fe6388c88343c82d38552f3955def7e0706eb09f6311840 php8.4_8.4.16-1.dsc
f66f8f48db34e9e29f7bfd6901178e9cf4a1b163e6e497716dfcb8f88bcfae30 php8.4_8.4.16.orig.tar.xz"
)

rt=${1:?usage: build-php.sh $(awk 'NF {printf "%s%s", sep, $1; sep="|"}' <<<"$runtimes")}
read -r _ package suite pin kind < <(awk -v rt="$rt" '$1 == rt' <<<"$runtimes") \
    || { echo "no PHP build for runtime $rt" >&2; exit 1; }
[ "$suite" = - ] && suite=
[ "$pin" = - ] && pin=
pin_sha256=()
[ -n "$pin" ] && mapfile -t pin_sha256 <<<"${pin_checksums[$pin]}"
prefix=$(runtime_prefix "$rt")
# Only what the tests and benches use; run-tests itself needs none of the rest.
base=(--disable-all --enable-cli --disable-cgi --disable-phpdbg
    --enable-pcntl --enable-posix --enable-ctype --enable-tokenizer --enable-sockets)
debug=(--enable-zts --enable-debug)
case "$kind" in
    # Leak reports and arginfo assertions, with the Apache module for the threaded server check.
    debug-apache) options=("${debug[@]}" "${base[@]}" --with-apxs2=/usr/bin/apxs2) ;;
    debug-sanitizers) options=("${debug[@]}" "${base[@]}" --enable-address-sanitizer --enable-undefined-sanitizer) ;;
    # As a distribution ships it: the https wrapper (the fabric's self-test), ext-curl (the
    # transport bench) and the FPM SAPI (the PHP-FPM load checks).
    release) options=("${base[@]}" --with-openssl --with-curl --enable-fpm) ;;
    *) echo "unknown kind of build: $kind" >&2; exit 1 ;;
esac
stamp="$prefix/.mirvo-build"
want="${options[*]}"
if [ -x "$prefix/bin/php" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
    exit 0
fi

# Deb822 stanzas of the machine's binary Debian sources (not ours), one blank line after each.
debian_stanzas() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        case "$f" in */mirvo-*) continue ;; esac
        awk 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Types:([ \t]+deb)+[ \t]*(\n|$)/ && /debian/' "$f"
    done
    if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb [^#]*debian' /etc/apt/sources.list | awk '{
            printf "Types: deb\nURIs: %s\nSuites: %s\nComponents:", $2, $3
            for (i = 4; i <= NF; i++) printf " %s", $i
            printf "\n\n"}'
    fi
}

as_root mkdir -p "$MIRVO_CACHE"
if [ -z "$suite" ]; then
    # The machine's own release: source entries for the same archives, when it lists none.
    src_list=/etc/apt/sources.list.d/mirvo-php-source.sources
    if ! apt-cache showsrc "$package" 2>/dev/null | grep -q '^Version:'; then
        log "adding Debian source entries ($src_list)"
        debian_stanzas | sed -e 's/^Types:.*/Types: deb-src/' | as_root tee "$src_list" >/dev/null
        as_root apt-get update -q >/dev/null
    fi
else
    # Another release's sources, on the mirror (and keyring) of the machine's own release.
    src_list=/etc/apt/sources.list.d/mirvo-$suite-source.sources
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    own=$(debian_stanzas | awk -v c="$codename" 'BEGIN{RS=""; ORS="\n\n"}
        { if (match($0, /(^|\n)Suites:[^\n]*/)) { s = substr($0, RSTART, RLENGTH)
            if (s ~ ("[ \t]" c "([ \t]|$)")) { print; exit } } }')
    mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' <<<"$own" | head -n 1)
    keyring=$(sed -n 's/^Signed-By:[[:space:]]*//p' <<<"$own" | head -n 1)
    [ -n "$mirror" ] || { echo "no Debian mirror for $codename in the apt sources" >&2; exit 1; }
    entry=$(printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n%s' \
        "$mirror" "$suite" "${keyring:+Signed-By: $keyring
}")
    if [ "$(cat "$src_list" 2>/dev/null)" != "$entry" ]; then
        log "adding Debian $suite source entries ($src_list)"
        printf '%s\n' "$entry" | as_root tee "$src_list" >/dev/null
        as_root apt-get update -q >/dev/null
    fi
fi

work="$prefix.src"
as_root rm -rf "$work"
as_root mkdir -p "$work"
cd "$work"
# The newest version whose files the archive still serves (security updates sometimes list
# a source package that only the binary archive carries).
got=
for v in $(apt-cache showsrc "$package" | awk '/^Version:/{print $2}' | sort -rV | uniq); do
    if as_root apt-get source -q --download-only "$package=$v" >/dev/null 2>&1; then
        got=$v
        break
    fi
done
if [ -z "$got" ] && [ -n "$pin" ]; then
    # The pool still holds the pinned version's files: the .dsc (whose own checksums cover
    # the Debian changes) where it can be had, else the upstream tarball alone.
    as_root rm -f ./*
    pool="${mirror%/}/pool/main/${package:0:1}/$package"
    for line in "${pin_sha256[@]}" "- ${package}_$pin.debian.tar.xz"; do
        file=${line#* }
        as_root curl -sSf -o "$file" "$pool/$file" 2>/dev/null || as_root rm -f "$file"
    done
    for line in "${pin_sha256[@]}"; do
        [ -f "${line#* }" ] || continue
        echo "$line" | as_root sha256sum -c --quiet - >&2 \
            || { echo "$pool/${line#* } does not match the checksum kept in tools/build-php.sh" >&2; exit 1; }
    done
    orig=${package}_${pin%-*}.orig.tar.xz
    [ -f "$orig" ] || { echo "could not download $pool/$orig" >&2; exit 1; }
    if [ -f "${package}_$pin.dsc" ] && [ -f "${package}_$pin.debian.tar.xz" ]; then
        got=$pin
    else
        got="${pin%-*} (upstream tarball, without Debian's changes)"
        as_root rm -f ./*.dsc
        as_root mkdir src
        as_root tar -xJf "$orig" -C src --strip-components=1
    fi
fi
[ -n "$got" ] || { echo "could not download Debian's $package source package" >&2; exit 1; }
log "building PHP $got ($rt) from Debian's source package"
# dpkg-source checks every file against the checksums the .dsc lists.
if ls ./*.dsc >/dev/null 2>&1; then
    as_root dpkg-source -x ./*.dsc src >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; exit 1; }
fi
cd src
as_root ./buildconf --force >/dev/null 2>&1
as_root ./configure --prefix="$prefix" "${options[@]}" >"$work/configure.log" 2>&1 \
    || { tail -n 30 "$work/configure.log" >&2; exit 1; }
as_root make -j"$MIRVO_JOBS" >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; exit 1; }
# install-cli and friends leave Apache's configuration alone (the full install would
# register the module with the system's httpd); the Apache module is copied by hand.
targets=(install-cli install-headers install-build install-programs)
[ -f sapi/fpm/php-fpm ] && targets+=(install-fpm)
as_root make "${targets[@]}" >"$work/install.log" 2>&1
[ -f libs/libphp.so ] && as_root mkdir -p "$prefix/lib" && as_root cp libs/libphp.so "$prefix/lib/libphp.so"
# Debian's phpize takes the libtool macros from <prefix>/share/aclocal, where Debian's own
# packages keep them in /usr/share/aclocal.
as_root mkdir -p "$prefix/share"
[ -e "$prefix/share/aclocal" ] || as_root ln -s /usr/share/aclocal "$prefix/share/aclocal"
echo "$want" | as_root tee "$stamp" >/dev/null
cd /
as_root rm -rf "$work"
log "PHP ready ($rt): $("$prefix/bin/php" -r 'echo PHP_VERSION, " ZTS=", (int) PHP_ZTS, " DEBUG=", (int) PHP_DEBUG;')"
