#!/usr/bin/env bash
# Regenerates mirvo_arginfo.h from mirvo.stub.php with php's own gen_stub.php. The generator
# wants PHP-Parser in a folder beside it; Debian's php-parser package provides the same
# library, so we point a private copy of the generator at it instead of letting it download.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
gen=$(ls /usr/lib/php/*/build/gen_stub.php | head -n 1)
[ -d /usr/share/php/PhpParser ] || apt-get install -y -q php-parser >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$gen" "$work/gen_stub.php"
ver=$(grep -o '\$version = "[0-9.]*"' "$work/gen_stub.php" | head -n 1 | grep -o '[0-9.]*[0-9]')
mkdir -p "$work/PHP-Parser-$ver"
ln -s /usr/share/php "$work/PHP-Parser-$ver/lib"
php "$work/gen_stub.php" -f "$root/mirvo.stub.php"
