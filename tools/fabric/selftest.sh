#!/bin/bash
# selftest.sh [RUNDIR] [PORT_BASE]: start a fabric (default /tmp/mirvo-fabric-selftest, base 18540),
# drive it with the curl CLI (TLS matrix, every scenario key, exact recording), run the
# concurrency check (loadcheck.py) and tests/fabric/*.phpt, report timings, stop it.
# Exit status 0 when every check passed.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
rundir=${1:-/tmp/mirvo-fabric-selftest}
B=${2:-18540}
CA=$rundir/certs/ca.pem
G=https://127.0.0.1:$((B + 1))
export no_proxy='*' NO_PROXY='*'
failures=0

ok()   { echo "ok   $*"; }
bad()  { echo "FAIL $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }
ms()   { echo $((($(date +%s%N) - $1) / 1000000)); }
ctl()  { curl -sS "http://127.0.0.1:$B$1" "${@:2}"; }
json() { /usr/bin/python3 -c 'import json, sys, base64; d = json.load(sys.stdin); print(eval(sys.argv[1]))' "$@"; }
scenario() { ctl /scenario -d "$1" | json 'd["id"]'; }
cu()   { curl -sS --cacert "$CA" "$@"; }
rc_of() { "$@" >/dev/null 2>&1; echo $?; }

"$here/stop.sh" "$rundir" >/dev/null
t=$(date +%s%N)
"$here/start.sh" "$rundir" "$B" || exit 1
echo "time start.sh (certs already made or not): $(ms "$t") ms"

echo "--- TLS ports"
check "good, CA given, by IP" [ "$(cu -d m "$G/x" -o /dev/null -w '%{http_code}')" = 200 ]
check "good, CA given, as localhost" [ "$(cu -d m "https://localhost:$((B + 1))/x" -o /dev/null -w '%{http_code}')" = 200 ]
check "good without the CA: verification fails (60)" [ "$(rc_of curl -sS -d m "$G/x")" = 60 ]
check "wronghost: host name check fails (60)" [ "$(rc_of cu -d m "https://127.0.0.1:$((B + 2))/x")" = 60 ]
check "selfsigned: chain check fails (60)" [ "$(rc_of cu -d m "https://127.0.0.1:$((B + 3))/x")" = 60 ]
check "badtls: handshake fails (35)" [ "$(rc_of curl -sSk -d m "https://127.0.0.1:$((B + 4))/x")" = 35 ]
check "closed: connection refused (7)" [ "$(rc_of curl -sSk -d m "https://127.0.0.1:$((B + 5))/x")" = 7 ]
id=$(scenario '{}')
curl -sSk -d m "https://127.0.0.1:$((B + 2))/s/$id/w" -o /dev/null
curl -sSk -d m "https://127.0.0.1:$((B + 3))/s/$id/s" -o /dev/null
check "wronghost and selfsigned answer when unverified, recorded with their ports" \
    [ "$(ctl "/requests/$id" | json '[r["port"] for r in d]')" = "[$((B + 2)), $((B + 3))]" ]

echo "--- recording"
id=$(scenario '{"status":503,"reason":"Busy Now","headers":[["X-B","2"],["X-A","1"],["X-A","3"]],"body":"nope"}')
printf 'a\0b\0\0c' >"$rundir/nul.bin"
head=$(cu -sS -D - -o /dev/null --data-binary @"$rundir/nul.bin" -H 'Expect:' -H 'Authorization: tok' \
    -H 'X-MV-SCHEMA-VERSION: 1.0.0' -H 'Content-Type: avro/binary' -H 'Content-Type: text/plain' "$G/s/$id/orders")
check "status, reason and headers in order" \
    [ "$(printf '%s' "$head" | tr -d '\r' | head -4 | tr '\n' '|')" = "HTTP/1.1 503 Busy Now|X-B: 2|X-A: 1|X-A: 3|" ]
recs=$(ctl "/requests/$id")
check "request line" [ "$(json 'd[0]["request_line"]' <<<"$recs")" = "POST /s/$id/orders HTTP/1.1" ]
check "headers in order, duplicates kept" [ "$(json '[h[0] for h in d[0]["headers"]][3:7]' <<<"$recs")" = \
    "['Authorization', 'X-MV-SCHEMA-VERSION', 'Content-Type', 'Content-Type']" ]
check "body with NUL bytes exact" [ "$(json 'base64.b64decode(d[0]["body_b64"]).hex()' <<<"$recs")" = 610062000063 ]
check "raw head ends the head" [ "$(json 'base64.b64decode(d[0]["head_b64"]).endswith(b"Content-Length: 6\r\n\r\n")' <<<"$recs")" = True ]
check "count" [ "$(ctl "/count/$id" | json 'd["count"]')" = 1 ]
id=$(scenario '{"body":"g"}')
cu -d m "$G/s/${id}orders" -o /dev/null
check "topic glued to the id without a slash still routes" [ "$(ctl "/count/$id" | json 'd["count"]')" = 1 ]
head -c 3000000 /dev/urandom >"$rundir/up.bin"
id=$(scenario '{}')
cu --data-binary @"$rundir/up.bin" -H 'Transfer-Encoding: chunked' "$G/s/$id/c" -o /dev/null
cu --data-binary @"$rundir/up.bin" "$G/s/$id/c" -o /dev/null
check "3 MB chunked and Expect: 100-continue uploads recorded exactly" [ "$(ctl "/requests/$id" | json \
    '[(r["framing"], base64.b64decode(r["body_b64"]) == open(sys.argv[2], "rb").read()) for r in d]' "$rundir/up.bin")" = \
    "[('chunked', True), ('content-length', True)]" ]

echo "--- scenario keys"
id=$(scenario '{"no_content_type":true}')
check "no_content_type" [ -z "$(cu -D - -o /dev/null -d m "$G/s/$id/t" | grep -i '^content-type')" ]
check "default answer is JSON" [ "$(cu -d m "$G/s/$(scenario '{}')/t" -w ' %{content_type}')" = '{"status":"accepted"} application/json' ]
id=$(scenario '{"body_b64":"AAEC/w=="}')
check "body_b64" [ "$(cu -d m "$G/s/$id/t" | od -An -tx1 | tr -d ' \n')" = 000102ff ]
id=$(scenario '{"body_size":52428800}')
t=$(date +%s%N)
cu -d m "$G/s/$id/t" -o "$rundir/big.bin"
echo "     (50 MB body_size download: $(ms "$t") ms)"
check "body_size 50 MB, pattern exact" [ "$(/usr/bin/python3 -c '
import sys; p = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_"
d = open(sys.argv[1], "rb").read(); print(len(d) == 52428800 and d == p * (len(d) // 64))' "$rundir/big.bin")" = True ]
rm -f "$rundir/big.bin"
id=$(scenario '{"delay_ms":500}')
check "delay_ms 500" /usr/bin/python3 -c 'import sys; sys.exit(not 0.5 <= float(sys.argv[1]) < 1.5)' \
    "$(cu -d m "$G/s/$id/t" -o /dev/null -w '%{time_starttransfer}')"
id=$(scenario '{"body_size":100000,"reset_after_bytes":1000}')
out=$(cu -d m "$G/s/$id/t" -o /dev/null -w '%{http_code} %{size_download}' 2>/dev/null; echo " rc=$?")
check "reset_after_bytes: 200, 1000 bytes, then reset (56)" [ "$out" = "200 1000 rc=56" ]
id=$(scenario '{"drop":true}')
check "drop: empty reply (52)" [ "$(rc_of cu -d m "$G/s/$id/t")" = 52 ]
id=$(scenario '{"drop_reset":true}')
check "drop_reset: reset (56)" [ "$(rc_of cu -d m "$G/s/$id/t")" = 56 ]
check "drop recorded before the close" [ "$(ctl "/count/$id" | json 'd["count"]')" = 1 ]
id=$(scenario '{"stall_after_headers_ms":1000,"body":"late"}')
out=$(cu -d m "$G/s/$id/t" -w ' %{time_starttransfer} %{time_total}')
check "stall_after_headers_ms 1000: head at once, body after 1 s" /usr/bin/python3 -c '
import sys; b, s, t = sys.argv[1].split(); sys.exit(not (b == "late" and float(s) < 0.5 and 1.0 <= float(t) < 2.0))' "$out"
id=$(scenario '{"stall_after_headers_ms":30000}')
cu -m 1 -d m "$G/s/$id/t" >/dev/null 2>&1
sleep 0.3
check "stall ends when the client leaves" [ "$(ctl "/requests/$id" | json 'd[0]["outcome"]')" = client_gone ]
id=$(scenario '{"extra_header_count":1000}')
check "extra_header_count 1000" [ "$(cu -D - -o /dev/null -d m "$G/s/$id/t" | grep -c '^X-Pad-')" = 1000 ]
id=$(scenario '{"keep_alive":true,"body":"k"}')
cu -d m "$G/s/$id/a" "$G/s/$id/b" "$G/s/$id/c" -o /dev/null -o /dev/null -o /dev/null
check "keep_alive: three requests on one connection" [ "$(ctl "/requests/$id" | json 'len({r["conn"] for r in d}), [r["conn_request"] for r in d]')" = "(1, [1, 2, 3])" ]
id=$(scenario '{"body":"k"}')
cu -d m "$G/s/$id/a" "$G/s/$id/b" -o /dev/null -o /dev/null
check "without keep_alive: one connection per request" [ "$(ctl "/requests/$id" | json 'len({r["conn"] for r in d})')" = 2 ]
id=$(scenario '{"keep_alive":true,"close_after_requests":2}')
cu -d m "$G/s/$id/a" "$G/s/$id/b" "$G/s/$id/c" "$G/s/$id/d" "$G/s/$id/e" -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null
check "close_after_requests 2: five requests on three connections" [ "$(ctl "/requests/$id" | json 'len({r["conn"] for r in d}), [r["conn_request"] for r in d]')" = "(3, [1, 2, 1, 2, 1])" ]
id=$(scenario '{"keep_alive":true,"idle_close_ms":200}')
check "idle_close_ms 200: open at 100 ms, closed by the fabric at 400 ms" [ "$(/usr/bin/python3 - "$CA" "$((B + 1))" "$id" <<'PY'
import socket, ssl, sys, time
ctx = ssl.create_default_context(cafile=sys.argv[1])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[2]))), server_hostname="127.0.0.1")
s.sendall(b"POST /s/%s/t HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nm" % sys.argv[3].encode())
head = b""
while not head.endswith(b'{"status":"accepted"}'):
    head += s.recv(65536)
s.setblocking(False)
states = []
for pause in (0.1, 0.3):
    time.sleep(pause)
    try:
        states.append("closed" if s.recv(1) == b"" else "data")
    except ssl.SSLWantReadError:
        states.append("open")
print(head.startswith(b"HTTP/1.1 200 ") and b"keep-alive" in head, *states)
PY
)" = "True open closed" ]
old=$(scenario '{"path":"/merchant_onboarding","status":302,"headers":[["Location","/old"]]}')
new=$(scenario '{"path":"/merchant_onboarding","status":302,"headers":[["Location","/signup"]]}')
check "path binding, newest wins, relative Location" \
    [ "$(cu -d 'onboarding_info=%7B%7D' "$G/merchant_onboarding" -o /dev/null -w '%{http_code} %{redirect_url}')" = "302 $G/signup" ]
check "bound request recorded under the newest id only" \
    [ "$(ctl "/count/$old" | json 'd["count"]') $(ctl "/count/$new" | json 'd["count"]')" = "0 1" ]
n=$(ctl /count/_default | json 'd["count"]')
cu -d m "$G/nowhere" -o /dev/null
check "other paths: _default" [ "$(ctl /count/_default | json 'd["count"]')" = $((n + 1)) ]
check "unknown key refused" [ "$(ctl /scenario -d '{"dealy_ms":1}' -o /dev/null -w '%{http_code}')" = 400 ]
id=$(scenario '{"drop_repeats":true,"body":"took it"}')
out=""
for key in '"k1"' '"k1"' '"k2"' '' '' '"k1"'; do
    out+="$(cu -d m ${key:+-H "Idempotency-Key: $key"} "$G/s/$id/t" -w ' %{http_code}') "
done
check "drop_repeats: every one answered as the first with its key was" [ "$out" = "took it 200 took it 200 took it 200 took it 200 took it 200 took it 200 " ]
check "drop_repeats: repeats not recorded, counted and listed apart" [ "$(ctl "/count/$id" | json 'd["count"], d["repeats"]') \
$(ctl "/repeats/$id" | json '[r["key"] for r in d]') $(ctl "/requests/$id" | json 'len(d)')" = '(4, 2) ['"'"'"k1"'"'"', '"'"'"k1"'"'"'] 4' ]
id=$(scenario '{"drop_repeats":true,"status":503,"times":1}')
out=""
for i in 1 2 3; do out+="$(cu -d m -H 'Idempotency-Key: "k"' "$G/s/$id/t" -o /dev/null -w '%{http_code}') "; done
check "drop_repeats: a key answered 503 is not taken; its retry is, then repeats are dropped" \
    [ "$out$(ctl "/count/$id" | json 'd["count"], d["repeats"]')" = "503 200 200 (2, 1)" ]
id=$(scenario '{}')
cu -d m -H 'Idempotency-Key: "k"' "$G/s/$id/t" "$G/s/$id/t" -o /dev/null -o /dev/null
check "without drop_repeats a repeated key is recorded like any request" [ "$(ctl "/count/$id" | json 'd["count"], d["repeats"]')" = "(2, 0)" ]
check "drop_repeats only on the outer scenario" [ "$(ctl /scenario -d '{"times":1,"then":{"drop_repeats":true}}' -o /dev/null -w '%{http_code}')" = 400 ]

echo "--- concurrency and throughput"
check "600 concurrent TLS connections" /usr/bin/python3 "$here/loadcheck.py" "$CA" 600 "$B"
id=$(scenario '{}')
for i in $(seq 1 1000); do printf 'url = "%s"\noutput = "/dev/null"\n' "$G/s/$id/seq$i"; done >"$rundir/urls.cfg"
t=$(date +%s%N)
cu -H 'Expect:' -H 'Content-Type: avro/binary' --data-binary 'hello' -K "$rundir/urls.cfg"
echo "     (1000 sequential POSTs, each on a new TLS connection, one curl process: $(ms "$t") ms)"
check "1000 sequential posts recorded on 1000 connections" [ "$(ctl "/requests/$id" | json 'len(d), len({r["conn"] for r in d})')" = "(1000, 1000)" ]
rm -f "$rundir/urls.cfg" "$rundir/up.bin" "$rundir/nul.bin"

echo "--- tests/fabric/*.phpt through tests/fabric.inc"
shopt -s nullglob
candidates=(/usr/lib/php/*/build/run-tests.php)
runtests=${candidates[0]:-}
if [[ -n $runtests ]] && command -v php >/dev/null; then
    copy=$(mktemp -d)
    cp "$repo/tests/fabric.inc" "$copy/" && mkdir "$copy/fabric" && cp "$repo"/tests/fabric/*.phpt "$copy/fabric/"
    if MIRVO_FABRIC_DIR=$rundir MIRVO_FABRIC_PORT_BASE=$B TEST_PHP_EXECUTABLE=$(command -v php) \
        php "$runtests" -q "$copy/fabric" >"$rundir/phpt.log" 2>&1 && grep -q 'Tests passed *: *[1-9]' "$rundir/phpt.log"; then
        ok "phpt self-tests"
    else
        bad "phpt self-tests (see $rundir/phpt.log)"
    fi
    rm -rf "$copy"
else
    echo "skip phpt self-tests (no php or run-tests.php)"
fi

t=$(date +%s%N)
"$here/stop.sh" "$rundir"
echo "time stop.sh: $(ms "$t") ms"
echo "selftest: $failures failure(s)"
[[ $failures -eq 0 ]]
