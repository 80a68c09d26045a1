--TEST--
sendAsync over HTTP/2: a fabric that offers it gets every message once, multiplexed over few connections; mirvo.async_http2=Off and an HTTP/1.1-only fabric get HTTP/1.1; retries work over HTTP/2; streams a server closes unprocessed (GOAWAY) are never reached, also under safe
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
if (!is_executable('/usr/sbin/nginx') || !is_file('/usr/share/nginx/modules/ngx_http_echo_module.so')) {
    die('skip needs nginx-light and libnginx-mod-http-echo (tools/setup.sh)');
}
?>
--FILE--
<?php
require __DIR__ . '/../async.inc';

// nginx on the port base + 50 (HTTP/1.1 only) and + 51 (HTTP/2 offered), /delay/ paths
// answered after 100 ms, /busy/ with 503.
$dir = sys_get_temp_dir() . '/mirvo-h2-' . getmypid();
$port = fabric_port_base() + 50;
$nginx = dirname(__DIR__, 2) . '/bench/nginx.sh';
putenv('MIRVO_BENCH_CERTS=' . dirname(fabric_ca()));
exec(escapeshellarg($nginx) . ' start ' . escapeshellarg($dir) . " $port 2>&1", $out, $status);
if ($status !== 0) {
    echo "nginx did not start: ", implode("\n", $out), "\n";
    exit;
}
// A second one on + 54 and + 55 that closes each connection after 10 requests: over HTTP/2
// a GOAWAY, which leaves the streams past its last one unprocessed.
$goaway_dir = "$dir-goaway";
putenv('MIRVO_BENCH_KEEPALIVE_REQUESTS=10');
exec(escapeshellarg($nginx) . ' start ' . escapeshellarg($goaway_dir) . ' ' . ($port + 4) . ' 2>&1', $out, $status);
putenv('MIRVO_BENCH_KEEPALIVE_REQUESTS');
register_shutdown_function(function () use ($nginx, $dir, $goaway_dir) {
    foreach ([$dir, $goaway_dir] as $d) {
        exec(escapeshellarg($nginx) . ' stop ' . escapeshellarg($d) . ' 2>&1');
        exec('rm -rf ' . escapeshellarg($d));
    }
});
if ($status !== 0) {
    echo "nginx did not start: ", implode("\n", $out), "\n";
    exit;
}

$valgrind = getenv('MIRVO_TEST_MODE') === 'valgrind';
$child = <<<'PHP'
<?php
$client = new Mirvo(getenv('URL'), 'ft', 'cap');
// A message that fails says how: its attempt's libcurl error is what tells a stream the
// server never processed from one it may have.
$failures = [];
Mirvo::onDelivery(function (array $report) use (&$failures) {
    if (!$report['delivered'] && count($failures) < 5) {
        $failures[] = sprintf('%s: status %d, error %d "%s", %d attempt(s)', $report['topic'], $report['status'],
                              $report['curl_errno'], $report['curl_error'], $report['attempts']);
    }
});
$n = (int) getenv('N');
for ($i = 0; $i < $n; $i++) {
    $client->sendAsync("/$i", "m$i");
}
echo json_encode(['flushed' => Mirvo::flush(60.0)] + Mirvo::asyncStats() + ['failures' => $failures]);
PHP;

$runs = [
    'HTTP/2 offered' => [$port + 1, 'delay', 400, []],
    'HTTP/2 offered, async_http2=Off' => [$port + 1, 'delay', 100, ['mirvo.async_http2' => 'Off']],
    'HTTP/1.1 only' => [$port, 'delay', 100, []],
    'HTTP/2 offered, 503 until the deadline' => [$port + 1, 'busy', 3, ['mirvo.async_deadline' => $valgrind ? 10 : 1, 'mirvo.async_backoff' => 0.05,
        'mirvo.async_backoff_max' => 0.2]],
];
// Many streams at once, most past a GOAWAY; before they counted as unsure, and under safe
// 2-4% of them failed with libcurl's error 55.
$runs['HTTP/2, GOAWAY after 10 streams, safe'] = [$port + 5, 'goaway', 2000, ['mirvo.async_retry' => 'safe']];
$results = $failures = [];
foreach ($runs as $name => [$to, $path, $n, $ini]) {
    $prefix = "/$path/r" . count($results);
    putenv("URL=https://127.0.0.1:$to$prefix");
    putenv("N=$n");
    $run = transport_run_php($child, $ini);
    $stats = json_decode($run['out'], true) ?? $run;
    $failures[$name] = $stats['failures'] ?? [];
    unset($stats['failures']);
    $results[$name] = [$prefix, $stats];
}
// nginx writes out its buffered access log when it stops.
foreach ([$dir, $goaway_dir] as $d) {
    exec(escapeshellarg($nginx) . ' stop ' . escapeshellarg($d) . ' 2>&1');
}
$log = [];
foreach (array_merge(file("$dir/access.log", FILE_IGNORE_NEW_LINES), file("$goaway_dir/access.log", FILE_IGNORE_NEW_LINES)) as $line) {
    [$method, $uri, $status, $connection, , $protocol] = explode(' ', $line) + array_fill(0, 6, '');
    $log[dirname($uri)][] = [basename($uri), $status, $connection, $protocol];
}
foreach ($results as $name => [$prefix, $stats]) {
    $lines = $log[$prefix] ?? [];
    $messages = array_column($lines, 0);
    printf("%s: %s\n  requests %d, distinct %d, protocols %s, statuses %s, connections %s\n", $name, json_encode($stats),
        count($messages), count(array_unique($messages)), implode(',', array_unique(array_column($lines, 3))),
        implode(',', array_unique(array_column($lines, 1))),
        ($c = count(array_unique(array_column($lines, 2)))) <= 2 ? 'at most 2' : ($c > 4 ? 'more than 4' : $c));
    if ($name === 'HTTP/2, GOAWAY after 10 streams, safe') {
        $per_connection = array_count_values(array_column($lines, 2));
        echo '  at most 10 per connection: ', var_export(max($per_connection) <= 10, true), "\n";
        foreach ($failures[$name] as $failure) {
            echo "  failed: $failure\n";
        }
    }
}
?>
--EXPECTF--
HTTP/2 offered: {"flushed":true,"queued":0,"in_flight":0,"delivered":400,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
  requests 400, distinct 400, protocols HTTP/2.0, statuses 200, connections at most 2
HTTP/2 offered, async_http2=Off: {"flushed":true,"queued":0,"in_flight":0,"delivered":100,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
  requests 100, distinct 100, protocols HTTP/1.1, statuses 200, connections more than 4
HTTP/1.1 only: {"flushed":true,"queued":0,"in_flight":0,"delivered":100,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
  requests 100, distinct 100, protocols HTTP/1.1, statuses 200, connections more than 4
HTTP/2 offered, 503 until the deadline: {"flushed":true,"queued":0,"in_flight":0,"delivered":0,"failed":3,"rejected":0,"retried":%d,"waiting":0,"reports_dropped":0}
  requests %d, distinct 3, protocols HTTP/2.0, statuses 503, connections at most 2
HTTP/2, GOAWAY after 10 streams, safe: {"flushed":true,"queued":0,"in_flight":0,"delivered":2000,"failed":0,"rejected":0,"retried":%d,"waiting":0,"reports_dropped":0}
  requests 2000, distinct 2000, protocols HTTP/2.0, statuses 200, connections more than 4
  at most 10 per connection: true
