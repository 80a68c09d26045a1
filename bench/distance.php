<?php
// A fabric 100 ms away: 20,000 sendAsync then flush, against ext-curl's curl_multi, side by
// side in one run, each a process of its own, against nginx (bench/nginx.sh) whose /delay/
// paths answer after 100 ms:
//   HTTP/2 (nginx's second port): mirvo's default pool against curl_multi multiplexing 256
//   streams over 2 connections; HTTP/1.1 only: the pool against curl_multi with 256 in flight.
// nginx's access log then shows every message once and how many connections each run used.
//   php bench/distance.php MODULE NGINX_PORT NGINX_DIR CA [rounds] [messages] [ini=value ...]
// (bench/distance.sh starts nginx and passes these.) With MIRVO_BENCH_BEFORE=OTHER.so, that
// module (an earlier commit's) runs the HTTP/2 and HTTP/1.1 cases too, in the same rounds.
[, $module, $port, $nginx_dir, $ca] = $argv;
$rounds = (int) ($argv[5] ?? 3);
$n = (int) ($argv[6] ?? 20000);
$ini = array_slice($argv, 7);
$child = __DIR__ . '/async_child.php';
$log = "$nginx_dir/access.log";
require __DIR__ . '/bench.inc';

$serial = 0;
$expected = [];
function url(string $protocol): string
{
    global $port, $serial, $expected, $n;
    $prefix = sprintf('/delay/r%d', ++$serial);
    $expected[$prefix] = $n;
    return 'https://127.0.0.1:' . ($protocol === 'h2' ? $port + 1 : $port) . $prefix;
}

function mirvo_run(string $protocol, array $extra = [], ?string $so = null): array
{
    global $module, $ca, $ini, $child, $n;
    $command = [PHP_BINARY, '-n', '-d', 'extension=' . ($so ?? $module), '-d', "mirvo.cafile=$ca", '-d', 'mirvo.async_queue_size=100000'];
    foreach (array_merge($ini, $extra) as $setting) {
        array_push($command, '-d', $setting);
    }
    $url = url($protocol);
    $run = run_child(array_merge($command, [$child, 'calls', $url, (string) $n]));
    if ($run['refused'] || !$run['flushed'] || $run['stats']['delivered'] !== $n) {
        fwrite(STDERR, "mirvo $protocol: " . json_encode($run) . "\n");
        exit(1);
    }
    return $run + ['prefix' => parse_url($url, PHP_URL_PATH)];
}

function multi_run(string $protocol, int $in_flight): array
{
    global $ca, $child, $n;
    $url = url($protocol);
    $run = run_child([PHP_BINARY, $child, 'multi', $url, (string) $n, $ca, (string) $in_flight, $protocol]);
    if ($run['refused']) {
        fwrite(STDERR, "curl_multi $protocol: " . json_encode($run) . "\n");
        exit(1);
    }
    return $run + ['prefix' => parse_url($url, PHP_URL_PATH)];
}

$cases = [
    'HTTP/2' => [fn() => mirvo_run('h2'), fn() => multi_run('h2', 256), 'curl_multi, HTTP/2, 256 streams over 2 connections', 1.2],
    'HTTP/1.1 only' => [fn() => mirvo_run('h1'), fn() => multi_run('h1', 256), 'curl_multi, HTTP/1.1, 256 in flight', null],
    'HTTP/2 offered, mirvo.async_http2=Off' => [fn() => mirvo_run('h2', ['mirvo.async_http2=0']), null, null, null],
];
if ($before = getenv('MIRVO_BENCH_BEFORE')) {
    $cases['HTTP/2, before'] = [fn() => mirvo_run('h2', [], $before), null, null, null];
    $cases['HTTP/1.1 only, before'] = [fn() => mirvo_run('h1', [], $before), null, null, null];
}
$results = [];
for ($r = 0; $r < $rounds; $r++) {
    foreach ($cases as $name => [$mirvo, $multi]) {
        $results[$name]['mirvo'][] = $mirvo();
        if ($multi) {
            $results[$name]['multi'][] = $multi();
        }
    }
}
sleep(2); // nginx writes its access log at most a second late
$runs = access_log_runs($log);
$bad = [];
foreach ($expected as $prefix => $count) {
    $seen = $runs[$prefix]['seen'] ?? [];
    $twice = count(array_filter($seen, fn($c) => $c > 1));
    if (count($seen) !== $count || $twice) {
        $bad[] = sprintf('%s: %d of %d distinct, %d more than once', $prefix, count($seen), $count, $twice);
    }
}
$connections = fn(array $run) => count($runs[$run['prefix']]['connections'] ?? []);
$protocols = fn(array $run) => implode(',', array_keys($runs[$run['prefix']]['protocols'] ?? []));

printf("%d messages of 50 bytes to a fabric 100 ms away, then flush; %d rounds; settings: %s\n", $n, $rounds,
       $ini ? implode(' ', $ini) : 'defaults');
foreach ($cases as $name => [, , $reference, $target]) {
    $m = $results[$name]['mirvo'];
    printf("  %s\n    sendAsync + flush  %.2f s (rounds: %s), connections %s, %s, peak threads %d, CPU %.1f us/message, peak RSS %.1f MiB\n", $name,
           median(array_column($m, 'seconds')), fmt(array_column($m, 'seconds'), '%.2f'),
           implode('/', array_map($connections, $m)), $protocols($m[0]), max(array_column($m, 'threads')),
           median(array_column($m, 'cpu')) / $n * 1e6, max(array_column($m, 'rss_kib')) / 1024);
    if (isset($results[$name]['multi'])) {
        $c = $results[$name]['multi'];
        printf("    %-18s %.2f s (rounds: %s), connections %s, %s\n", 'reference', median(array_column($c, 'seconds')),
               fmt(array_column($c, 'seconds'), '%.2f'), implode('/', array_map($connections, $c)), $protocols($c[0]));
        printf("    (%s)\n    ratio %.2f%s\n", $reference,
               median(array_column($m, 'seconds')) / median(array_column($c, 'seconds')),
               $target ? sprintf(' (target <= %.1f)', $target) : '');
    }
}
printf("exactly once: %d runs, %d messages checked in the access log: %s\n", count($expected),
       array_sum($expected), $bad ? 'FAILED ' . implode('; ', $bad) : 'every message once');
exit($bad ? 1 : 0);
