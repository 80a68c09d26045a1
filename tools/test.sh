#!/usr/bin/env bash
# The whole test suite on both runtimes (Debian's PHP 8.2 NTS and the ZTS debug build),
# against a local HTTPS test fabric started for the run. Ends with "N passed, N failed".
#   tools/test.sh                 everything
#   tools/test.sh nts tests/client   one runtime, some tests
# MIRVO_TEST_VALGRIND=1 runs the suite under valgrind memcheck instead.
set -euo pipefail
. "$(dirname "$0")/common.sh"

runtimes=()
paths=()
for a in "$@"; do
    case "$a" in
        nts|zts) runtimes+=("$a") ;;
        *) paths+=("$a") ;;
    esac
done
[ ${#runtimes[@]} -gt 0 ] || runtimes=(nts zts)
[ ${#paths[@]} -gt 0 ] || paths=(tests)

if printf '%s\n' "${runtimes[@]}" | grep -q zts; then
    "$MIRVO_ROOT/tools/setup.sh"
else
    "$MIRVO_ROOT/tools/setup.sh" --nts
fi

# The fabric's certificates must exist before the build, which trusts its CA.
if [ "${MIRVO_NO_FABRIC:-0}" != 1 ]; then
    "$MIRVO_ROOT/tools/fabric/start.sh" "$MIRVO_FABRIC_DIR" "$MIRVO_FABRIC_PORT_BASE"
    trap '"$MIRVO_ROOT/tools/fabric/stop.sh" "$MIRVO_FABRIC_DIR"' EXIT
fi

passed=0 failed=0 skipped=0 status=0
for rt in "${runtimes[@]}"; do
    "$MIRVO_ROOT/tools/build.sh" "$rt"
    php=$(php_binary "$rt")
    out="$MIRVO_BUILD_DIR/$rt/tests.log"
    extra=()
    if [ "${MIRVO_TEST_VALGRIND:-0}" = 1 ]; then
        extra=(-m)
        export USE_ZEND_ALLOC=0 ZEND_DONT_UNLOAD_MODULES=1
    fi
    log "running tests on $rt ($("$php" -r 'echo PHP_VERSION, PHP_ZTS ? " ZTS" : " NTS", PHP_DEBUG ? " debug" : "";'))"
    # Tests that start a PHP process of their own use MIRVO_PHP and MIRVO_MODULE.
    export MIRVO_PHP="$php" MIRVO_MODULE="$(module_path "$rt")"
    (cd "$MIRVO_ROOT" && TEST_PHP_EXECUTABLE="$php" NO_INTERACTION=1 REPORT_EXIT_STATUS=1 \
        "$php" -n "$MIRVO_BUILD_DIR/$rt/run-tests.php" -n -q --show-diff -j"$MIRVO_JOBS" \
        -d extension="$(module_path "$rt")" "${extra[@]}" "${paths[@]}") >"$out" 2>&1 || status=1
    grep -E '^(FAIL|BORK|LEAK|SKIP) ' "$out" | sed "s/^/[$rt] /" || true
    count() { sed -n "s/^Tests $1 *: *\([0-9][0-9]*\).*/\1/p" "$out" | head -n 1; }
    p=$(count passed) f=$(count failed) s=$(count skipped) l=$(count leaked)
    b=$(grep -c '^BORK' "$out" || true)
    p=${p:-0} f=${f:-0} s=${s:-0} l=${l:-0}
    f=$((f + b + l))
    log "$rt: $p passed, $f failed, $s skipped (log: $out)"
    [ "$f" -eq 0 ] || status=1
    if [ "$p" -eq 0 ] && [ "$f" -eq 0 ]; then
        echo "no test ran on $rt" >&2
        tail -n 30 "$out" >&2
        status=1
    fi
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
done
echo "$passed passed, $failed failed, $skipped skipped"
exit $status
