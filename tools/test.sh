#!/usr/bin/env bash
# The whole test suite on both runtimes (Debian's PHP 8.2 NTS and the ZTS debug build),
# against a local HTTPS test fabric started for the run. Ends with "N passed, N failed".
#   tools/test.sh                 everything
#   tools/test.sh nts tests/client   one runtime, some tests
#   tools/test.sh --valgrind ...     under valgrind memcheck (run-tests -m)
#   tools/test.sh --asan ...         with the module built with ASan and UBSan
set -euo pipefail
. "$(dirname "$0")/common.sh"

runtimes=()
paths=()
mode=plain
for a in "$@"; do
    case "$a" in
        --valgrind) mode=valgrind ;;
        --asan) mode=asan ;;
        nts|zts|zts-asan) runtimes+=("$a") ;;
        *) paths+=("$a") ;;
    esac
done
if [ "$mode" = asan ]; then
    runtimes=(zts-asan)
fi
[ ${#runtimes[@]} -gt 0 ] || runtimes=(nts zts)
paths_given=${#paths[@]}
[ ${#paths[@]} -gt 0 ] || paths=(tests)

if [ "$mode" = asan ]; then
    "$MIRVO_ROOT/tools/setup.sh" --nts
    "$MIRVO_ROOT/tools/build-zts-php.sh" --asan
elif printf '%s\n' "${runtimes[@]}" | grep -q zts; then
    "$MIRVO_ROOT/tools/setup.sh"
else
    "$MIRVO_ROOT/tools/setup.sh" --nts
fi

# The fabric's certificates must exist before the build, which trusts its CA.
if [ "${MIRVO_NO_FABRIC:-0}" != 1 ]; then
    "$MIRVO_ROOT/tools/fabric/start.sh" "$MIRVO_FABRIC_DIR" "$MIRVO_FABRIC_PORT_BASE"
    export MIRVO_FABRIC_REQUIRED=1
    trap '"$MIRVO_ROOT/tools/fabric/stop.sh" "$MIRVO_FABRIC_DIR"' EXIT
fi

passed=0 failed=0 skipped=0 status=0
for rt in "${runtimes[@]}"; do
    extra=()
    envs=()
    case "$mode" in
        valgrind)
            extra=(-m -d pcre.jit=0)
            envs=(USE_ZEND_ALLOC=0 ZEND_DONT_UNLOAD_MODULES=1 MIRVO_FUZZ_COUNT=${MIRVO_FUZZ_COUNT:-4000})
            ;;
        asan)
            # run-tests' own switch: the system allocator, so the sanitizer sees every block.
            extra=(--asan)
            envs=(ASAN_OPTIONS=halt_on_error=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
                ZEND_DONT_UNLOAD_MODULES=1 MIRVO_FUZZ_COUNT=${MIRVO_FUZZ_COUNT:-20000})
            ;;
    esac
    "$MIRVO_ROOT/tools/build.sh" "$rt"
    php=$(php_binary "$rt")
    out="$MIRVO_BUILD_DIR/$rt/tests-$mode.log"
    log "running tests on $rt, $mode ($("$php" -r 'echo PHP_VERSION, PHP_ZTS ? " ZTS" : " NTS", PHP_DEBUG ? " debug" : "";'))"
    # Tests that start a PHP process of their own use MIRVO_PHP and MIRVO_MODULE.
    # MIRVO_TEST_MODE lets timing-bound tests and tests of other programs step aside under
    # valgrind, which also runs every child process.
    export MIRVO_PHP="$php" MIRVO_MODULE="$(module_path "$rt")" MIRVO_TEST_MODE="$mode"
    (cd "$MIRVO_ROOT" && env "${envs[@]}" TEST_PHP_EXECUTABLE="$php" NO_INTERACTION=1 REPORT_EXIT_STATUS=1 \
        "$php" -n "$MIRVO_BUILD_DIR/$rt/run-tests.php" -n -q --no-color --show-diff -j"$MIRVO_JOBS" \
        -d extension="$MIRVO_MODULE" "${extra[@]}" "${paths[@]}") >"$out" 2>&1 || status=1
    grep -E '^(FAIL|BORK|LEAK|SKIP) ' "$out" | sed "s/^/[$rt] /" || true
    count() { sed -n "s/^Tests $1 *: *\([0-9][0-9]*\).*/\1/p" "$out" | head -n 1; }
    p=$(count passed) f=$(count failed) s=$(count skipped) l=$(count leaked)
    b=$(grep -c '^BORK' "$out" || true)
    p=${p:-0} f=${f:-0} s=${s:-0} l=${l:-0}
    f=$((f + b + l))
    log "$rt $mode: $p passed, $f failed, $s skipped (log: $out)"
    [ "$f" -eq 0 ] || status=1
    if [ "$p" -eq 0 ] && [ "$f" -eq 0 ]; then
        echo "no test ran on $rt" >&2
        tail -n 30 "$out" >&2
        status=1
    fi
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
done
# Whole-process checks that do not fit a .phpt: a threaded web server under load, and
# long-running workers. They run with the full plain suite (or MIRVO_LOAD=1).
stage() {
    local name=$1
    shift
    log "load: $name"
    if "$@"; then
        passed=$((passed + 1))
    else
        log "load: $name FAILED"
        failed=$((failed + 1))
        status=1
    fi
}
control() { curl -sf -X "$1" "http://127.0.0.1:$MIRVO_FABRIC_PORT_BASE$2" ${3:+-d "$3"}; }
scenario() { control POST /scenario '{}' | sed -n 's/.*"id": *"\([^"]*\)".*/\1/p'; }
if [ "$mode" = plain ] && { [ "${MIRVO_LOAD:-0}" = 1 ] || [ "$paths_given" -eq 0 ]; } && [ "${MIRVO_NO_FABRIC:-0}" != 1 ]; then
    if printf '%s\n' "${runtimes[@]}" | grep -qx zts; then
        stage "threaded server (Apache event MPM, ZTS PHP)" /usr/bin/python3 "$MIRVO_ROOT/tests/load/threaded_server.py" \
            --php-prefix "$MIRVO_ZTS_PREFIX" --module "$(module_path zts)" \
            --fabric-port-base "$MIRVO_FABRIC_PORT_BASE" --work "$MIRVO_BUILD_DIR/load" \
            --requests "${MIRVO_LOAD_REQUESTS:-20000}"
    fi
    if printf '%s\n' "${runtimes[@]}" | grep -qx nts; then
        worker_url="https://127.0.0.1:$((MIRVO_FABRIC_PORT_BASE + 1))/s/$(scenario)/"
        long_worker() {
            /usr/bin/php8.2 -n -d extension="$(module_path nts)" "$MIRVO_ROOT/tests/load/long_worker.php" \
                "$worker_url" "${MIRVO_WORKER_SENDS:-50000}" "$1"
        }
        long_worker one > "$MIRVO_BUILD_DIR/worker-one.log" 2>&1 &
        one=$!
        stage "long-running worker, fresh clients" long_worker fresh
        stage "long-running worker, one client" wait "$one"
        cat "$MIRVO_BUILD_DIR/worker-one.log"
    fi
fi

echo "$passed passed, $failed failed, $skipped skipped"
exit $status
