#!/usr/bin/env bash
# The whole test suite on every PHP we support, against a local HTTPS test fabric started for
# the run; the module is built as a user builds it and gets the fabric's CA and portal from
# php.ini settings (mirvo.cafile, mirvo.portal_url). Ends with one line for all runtimes:
# "N passed, N failed, N skipped".
#   tools/test.sh                     everything: the suite on the four runtimes, load checks
#   tools/test.sh nts tests/client    some runtimes, some tests (no load checks)
#   tools/test.sh --valgrind ...      under valgrind memcheck (run-tests -m)
#   tools/test.sh --asan ...          with the module built with ASan and UBSan (8.2 ZTS debug)
# Runtimes (any of them, in any order; none given means all four):
#   nts     Debian's PHP 8.2 (/usr/bin/php8.2)       zts     PHP 8.2 ZTS debug build
#   nts84   PHP 8.4 release build (NTS)              zts84   PHP 8.4 ZTS debug build
#   php82   = nts zts                                php84   = nts84 zts84
# The 8.2 ZTS and both 8.4 builds come from Debian's PHP sources (tools/build-php.sh, cached
# in $MIRVO_CACHE). MIRVO_FABRIC_PORT_BASE moves the fabric, the Apache load checks (its
# base + 40 and + 42) and the PHP-FPM ones (nginx on base + 50, + 52 and + 58 for 8.2, + 54, + 56 and
# + 60 for 8.4) so that runs side by side do not clash.
set -euo pipefail
. "$(dirname "$0")/common.sh"

runtimes=()
paths=()
mode=plain
for a in "$@"; do
    case "$a" in
        --valgrind) mode=valgrind ;;
        --asan) mode=asan ;;
        nts|zts|nts84|zts84|zts-asan) runtimes+=("$a") ;;
        php82) runtimes+=(nts zts) ;;
        php84) runtimes+=(nts84 zts84) ;;
        *) paths+=("$a") ;;
    esac
done
if [ "$mode" = asan ]; then
    runtimes=(zts-asan)
fi
[ ${#runtimes[@]} -gt 0 ] || runtimes=(nts zts nts84 zts84)
# Each runtime once, in the order given.
mapfile -t runtimes < <(printf '%s\n' "${runtimes[@]}" | awk '!seen[$0]++')
paths_given=${#paths[@]}
[ ${#paths[@]} -gt 0 ] || paths=(tests)
has_runtime() { printf '%s\n' "${runtimes[@]}" | grep -qx "$1"; }

# Debian's packages, then the PHP builds the chosen runtimes need (cached after the first run).
builds=()
for rt in "${runtimes[@]}"; do
    [ "$rt" = nts ] || builds+=("$rt")
done
if [ ${#builds[@]} -gt 0 ]; then
    "$MIRVO_ROOT/tools/setup.sh" "${builds[@]}"
else
    "$MIRVO_ROOT/tools/setup.sh" --nts
fi

if [ "${MIRVO_NO_FABRIC:-0}" != 1 ]; then
    "$MIRVO_ROOT/tools/fabric/start.sh" "$MIRVO_FABRIC_DIR" "$MIRVO_FABRIC_PORT_BASE"
    export MIRVO_FABRIC_REQUIRED=1
    trap '"$MIRVO_ROOT/tools/fabric/stop.sh" "$MIRVO_FABRIC_DIR"' EXIT
fi
# The fabric's CA and portal, as a user's php.ini would give them.
mapfile -t ini < <(fabric_ini)

passed=0 failed=0 skipped=0 retried=0 status=0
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
    # Tests that start a PHP process of their own use MIRVO_PHP and MIRVO_MODULE (and pass on
    # the mirvo.* settings they were given).
    # MIRVO_TEST_MODE lets timing-bound tests and tests of other programs step aside under
    # valgrind, which also runs every child process. run-tests ends a test that prints nothing
    # for 60 s by default; ours bound their own waits, and on a busy machine some wait longer.
    export MIRVO_PHP="$php" MIRVO_MODULE="$(module_path "$rt")" MIRVO_TEST_MODE="$mode"
    (cd "$MIRVO_ROOT" && env "${envs[@]}" TEST_PHP_EXECUTABLE="$php" NO_INTERACTION=1 REPORT_EXIT_STATUS=1 \
        "$php" -n "$MIRVO_BUILD_DIR/$rt/run-tests.php" -n -q --no-color --show-diff --show-slow 20000 -j"$MIRVO_JOBS" \
        --set-timeout 300 \
        -d extension="$MIRVO_MODULE" "${ini[@]}" "${extra[@]}" "${paths[@]}") >"$out" 2>&1 || status=1
    grep -E '^(FAIL|BORK|LEAK|SKIP) ' "$out" | sed "s/^/[$rt] /" || true
    # A test that failed and then passed on run-tests' second attempt: a speed dependence to fix.
    grep -oE 'WARN .*passed on retry attempt\)' "$out" | sed "s/^/[$rt] /" || true
    count() { sed -n "s/^Tests $1 *: *\([0-9][0-9]*\).*/\1/p" "$out" | head -n 1; }
    p=$(count passed) f=$(count failed) s=$(count skipped) l=$(count leaked) w=$(count warned)
    b=$(grep -c '^BORK' "$out" || true)
    p=${p:-0} f=${f:-0} s=${s:-0} l=${l:-0} w=${w:-0}
    f=$((f + b + l))
    log "$rt $mode: $p passed, $f failed, $s skipped$([ "$w" -eq 0 ] || echo ", $w passed only on a retry") (log: $out)"
    [ "$f" -eq 0 ] || status=1
    if [ "$p" -eq 0 ] && [ "$f" -eq 0 ] && [ "$w" -eq 0 ]; then
        echo "no test ran on $rt" >&2
        tail -n 30 "$out" >&2
        status=1
    fi
    passed=$((passed + p + w)) failed=$((failed + f)) skipped=$((skipped + s)) retried=$((retried + w))
done
# Whole-process checks that do not fit a .phpt: a threaded web server under load,
# long-running workers, PHP-FPM behind nginx, and the Debian package. They run with the full plain suite (or MIRVO_LOAD=1).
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
    for rt in zts zts84; do
        has_runtime "$rt" || continue
        settings=()
        for ((k = 1; k < ${#ini[@]}; k += 2)); do settings+=(--ini "${ini[k]}"); done
        stage "threaded server (Apache event MPM, $rt)" /usr/bin/python3 "$MIRVO_ROOT/tests/load/threaded_server.py" \
            --php-prefix "$(runtime_prefix "$rt")" --module "$(module_path "$rt")" "${settings[@]}" \
            --fabric-port-base "$MIRVO_FABRIC_PORT_BASE" --port $((MIRVO_FABRIC_PORT_BASE + 40)) \
            --work "$MIRVO_BUILD_DIR/load-$rt" --requests "${MIRVO_LOAD_REQUESTS:-20000}"
        stage "threaded server, reports of messages waiting on disk ($rt)" /usr/bin/python3 \
            "$MIRVO_ROOT/tests/load/threaded_backlog.py" --php-prefix "$(runtime_prefix "$rt")" \
            --module "$(module_path "$rt")" "${settings[@]}" --fabric-port-base "$MIRVO_FABRIC_PORT_BASE" \
            --port $((MIRVO_FABRIC_PORT_BASE + 42)) --work "$MIRVO_BUILD_DIR/load-backlog-$rt"
    done
    for rt in nts nts84; do
        has_runtime "$rt" || continue
        sid=$(scenario)
        worker_url="https://127.0.0.1:$((MIRVO_FABRIC_PORT_BASE + 1))/s/$sid/"
        long_worker() {
            "$(php_binary "$rt")" -n -d extension="$(module_path "$rt")" "${ini[@]}" \
                "$MIRVO_ROOT/tests/load/long_worker.php" "$worker_url" "${MIRVO_WORKER_SENDS:-50000}" "$1"
        }
        long_worker one > "$MIRVO_BUILD_DIR/worker-one-$rt.log" 2>&1 &
        one=$!
        stage "long-running worker, fresh clients ($rt)" long_worker fresh
        stage "long-running worker, one client ($rt)" wait "$one"
        cat "$MIRVO_BUILD_DIR/worker-one-$rt.log"
        control DELETE "/scenario/$sid" >/dev/null || true
    done
    # PHP-FPM behind nginx: Debian's php-fpm8.2 with the module of the nts runtime, and the
    # FPM of the 8.4 build (which has no opcache) with that of nts84.
    for rt in nts nts84; do
        has_runtime "$rt" || continue
        if [ "$rt" = nts ]; then
            fpm=(--fpm /usr/sbin/php-fpm8.2) ports=(50 52 58)
        else
            fpm=(--fpm "$(runtime_prefix nts84)/sbin/php-fpm" --no-opcache) ports=(54 56 60)
        fi
        stage "PHP-FPM behind nginx ($rt)" /usr/bin/python3 "$MIRVO_ROOT/tests/load/fpm_load.py" "${fpm[@]}" \
            --module "$(module_path "$rt")" --fabric-port-base "$MIRVO_FABRIC_PORT_BASE" \
            --port $((MIRVO_FABRIC_PORT_BASE + ports[0])) --work "$MIRVO_BUILD_DIR/load-fpm-$rt" \
            --ca "$MIRVO_FABRIC_DIR/certs/ca.pem"
        stage "PHP-FPM with the spool: fast stop and ondemand idle kill, then a start ($rt)" \
            /usr/bin/python3 "$MIRVO_ROOT/tests/load/fpm_spool.py" "${fpm[@]}" \
            --module "$(module_path "$rt")" --fabric-port-base "$MIRVO_FABRIC_PORT_BASE" \
            --port $((MIRVO_FABRIC_PORT_BASE + ports[1])) --work "$MIRVO_BUILD_DIR/load-fpm-spool-$rt" \
            --ini "mirvo.cafile=$MIRVO_FABRIC_DIR/certs/ca.pem"
        stage "PHP-FPM: failure lines in the pool's log, a report in a later request ($rt)" \
            /usr/bin/python3 "$MIRVO_ROOT/tests/load/fpm_reports.py" "${fpm[@]}" \
            --module "$(module_path "$rt")" --fabric-port-base "$MIRVO_FABRIC_PORT_BASE" \
            --port $((MIRVO_FABRIC_PORT_BASE + ports[2])) --work "$MIRVO_BUILD_DIR/load-fpm-reports-$rt" \
            --ini "mirvo.cafile=$MIRVO_FABRIC_DIR/certs/ca.pem"
    done
    if has_runtime nts; then
        stage "Debian package: build, lintian, install, php -m, php --ri, one send, purge" "$MIRVO_ROOT/tools/deb.sh" --check
    fi
fi

if [ "${MIRVO_NO_FABRIC:-0}" != 1 ]; then
    # What the fabric holds at the end: every test's scenarios finished, its peak memory.
    log "fabric: $(control GET /recorder || echo 'no answer')"
fi
[ "$retried" -eq 0 ] || echo "of those passed, $retried only on run-tests' second attempt (lines WARN above): fix them"
echo "$passed passed, $failed failed, $skipped skipped"
exit $status
