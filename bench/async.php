<?php
// sendAsync against ext-curl's curl_multi (50 in flight, connections reused), side by side in
// one run, against one nginx TLS server on 127.0.0.1 (bench/nginx.sh) that is not the
// bottleneck. Every measured run is a process of its own (bench/async_child.php), sampled
// every millisecond for its thread count and peak RSS; nginx's access log then shows that
// every message of every run arrived exactly once.
//   php bench/async.php MODULE NGINX_PORT NGINX_DIR CA [rounds] [ini=value ...]
// (bench/async.sh starts nginx and passes these.) With MIRVO_BENCH_BEFORE=OTHER.so, part (2)
// also runs that module (an earlier commit's) in every round, for a before/after in one run.
[, $module, $port, $nginx_dir, $ca] = $argv;
$rounds = (int) ($argv[5] ?? 3);
$ini = array_slice($argv, 6);
$base = "https://127.0.0.1:$port";
$child = __DIR__ . '/async_child.php';
$log = "$nginx_dir/access.log";
$before = getenv('MIRVO_BENCH_BEFORE') ?: null;
$run_serial = 0;
$expected = []; // run prefix => messages

require __DIR__ . '/bench.inc';

function mirvo_child(string $mode, int $n, array $extra_ini = [], ?string $so = null): array
{
    global $module, $base, $child, $ca, $ini, $run_serial, $expected;
    $prefix = sprintf('/r%d', ++$run_serial);
    $expected[$prefix] = $n;
    $command = [PHP_BINARY, '-n', '-d', 'extension=' . ($so ?? $module), '-d', "mirvo.cafile=$ca"];
    foreach (array_merge($ini, $extra_ini) as $setting) {
        array_push($command, '-d', $setting);
    }
    array_push($command, $child, $mode, $base . $prefix, (string) $n);
    return run_child($command) + ['prefix' => $prefix];
}

function multi_child(int $n): array
{
    global $base, $child, $ca, $run_serial, $expected;
    $prefix = sprintf('/r%d', ++$run_serial);
    $expected[$prefix] = $n;
    // Debian's default ini: ext-curl is loaded, mirvo is not.
    return run_child([PHP_BINARY, $child, 'multi', $base . $prefix, (string) $n, $ca]) + ['prefix' => $prefix];
}

// A burst of 100,000 must fit the queue for the call time to mean anything.
$big_queue = ['mirvo.async_queue_size=100000'];
$idle = mirvo_child('calls', 0);
unset($expected['/r1']);
printf("settings: %s\n", $ini ? implode(' ', $ini) : 'defaults');
printf("baseline: php with the module, no message: peak RSS %.1f MiB, %d thread(s)\n",
       $idle['rss_kib'] / 1024, $idle['threads']);

echo "(1) sendAsync call, mean over a burst (then flush), $rounds rounds; target <= 5 us\n";
foreach ([1000, 20000, 100000] as $n) {
    $means = $rss = $threads = [];
    for ($r = 0; $r < $rounds; $r++) {
        $run = mirvo_child('calls', $n, $big_queue);
        $rss[] = $run['rss_kib'];
        $threads[] = $run['threads'];
        if ($run['refused'] || !$run['flushed'] || $run['stats']['delivered'] !== $n) {
            fwrite(STDERR, "burst of $n: " . json_encode($run) . "\n");
            exit(1);
        }
        $means[] = $run['call_us'];
    }
    printf("    %6d messages: %.2f us per call (rounds: %s); peak threads %d, peak RSS +%.1f MiB over baseline\n",
           $n, median($means), fmt($means, '%.2f'), max($threads), (max($rss) - $idle['rss_kib']) / 1024);
}

echo "(2) N messages then exit: process start to end, until the server has them all; $rounds rounds\n";
// CPU: user + system time of the whole process (every thread) per message.
$cpu_us = fn(array $runs, int $n) => median(array_map(fn($r) => $r['cpu'] / $n * 1e6, $runs));
$cpu_fmt = fn(array $runs, int $n) => fmt(array_map(fn($r) => $r['cpu'] / $n * 1e6, $runs), '%.1f');
foreach ([20000, 100000] as $n) {
    $sides = ['sendAsync' => [], 'curl_multi' => []] + ($before ? ['before' => []] : []);
    for ($r = 0; $r < $rounds; $r++) {
        // Alternating, so that a busy patch of the machine falls on every side alike.
        $sides['sendAsync'][] = mirvo_child('exit', $n, $big_queue);
        $sides['curl_multi'][] = multi_child($n);
        if ($before) {
            $sides['before'][] = mirvo_child('exit', $n, $big_queue, $before);
        }
        foreach ($sides as $runs) {
            if (end($runs)['refused']) {
                fwrite(STDERR, "exit run of $n: " . json_encode(end($runs)) . "\n");
                exit(1);
            }
        }
    }
    $cs = median(array_column($sides['curl_multi'], 'seconds'));
    $cc = $cpu_us($sides['curl_multi'], $n);
    $all_sides[$n] = $sides;
    foreach ($sides as $name => $runs) {
        $label = $name === 'before' ? 'before (' . basename(dirname($before)) . ')' : $name;
        printf("    %6d  %-10s %.3f s (rounds: %s), CPU %.1f us/message (%s), peak threads %d, peak RSS %.1f MiB (+%.1f over baseline)\n",
               $n, $label, median(array_column($runs, 'seconds')), fmt(array_column($runs, 'seconds'), '%.3f'),
               $cpu_us($runs, $n), $cpu_fmt($runs, $n), max(array_column($runs, 'threads')),
               max(array_column($runs, 'rss_kib')) / 1024, (max(array_column($runs, 'rss_kib')) - $idle['rss_kib']) / 1024);
        if ($name !== 'curl_multi') {
            printf("            %s / curl_multi: wall %.3f (target <= 1.0), CPU %.3f\n", $label,
                   median(array_column($runs, 'seconds')) / $cs, $cpu_us($runs, $n) / $cc);
        }
    }
}

// nginx writes its access log at most a second late.
sleep(2);
$seen = [];
foreach (file($log, FILE_IGNORE_NEW_LINES) as $line) {
    if (preg_match('#^POST (/r\d+)/(\d+) (\d+) #', $line, $m)) {
        $seen[$m[1]][(int) $m[2]] = ($seen[$m[1]][(int) $m[2]] ?? 0) + 1;
    }
}
$bad = [];
foreach ($expected as $prefix => $n) {
    $counts = $seen[$prefix] ?? [];
    $twice = count(array_filter($counts, fn($c) => $c > 1));
    if (count($counts) !== $n || $twice || ($n && (min(array_keys($counts)) !== 0 || max(array_keys($counts)) !== $n - 1))) {
        $bad[] = sprintf('%s: %d of %d distinct, %d more than once', $prefix, count($counts), $n, $twice);
    }
}
// Connections: nginx's connection serials that carried each run's requests.
$runs = access_log_runs($log);
foreach ($all_sides as $n => $sides) {
    foreach ($sides as $name => $list) {
        printf("    %6d  %-10s TLS connections per run: %s\n", $n, $name,
               implode(' ', array_map(fn($r) => count($runs[$r['prefix']]['connections'] ?? []), $list)));
    }
}
printf("exactly once: %d runs, %d messages checked in the access log: %s\n", count($expected),
       array_sum($expected), $bad ? 'FAILED ' . implode('; ', $bad) : 'every message once');
exit($bad ? 1 : 0);
