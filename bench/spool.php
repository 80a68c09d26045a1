<?php
// The write-ahead spool (mirvo.spool_dir) side by side with the module without it and with
// ext-curl's curl_multi (50 in flight, connections reused), in one run, against one nginx TLS
// server on 127.0.0.1 (bench/nginx.sh); and the exit in front of a fabric that answers in 1 s
// (the test fabric), with and without a spool. Every run is a process of its own
// (bench/spool_child.php; the curl_multi child is bench/async_child.php's). nginx's access
// log and the fabric's record then show that every message arrived exactly once, and the
// spool directory is checked to be empty after every run that delivered everything.
//   php bench/spool.php MODULE NGINX_PORT NGINX_DIR CA SPOOL_DIR FABRIC_PORT_BASE [rounds]
// (bench/spool.sh starts nginx and the fabric and passes these.)
[, $module, $port, $nginx_dir, $ca, $spool, $fabric_base] = $argv;
$rounds = (int) ($argv[7] ?? 3);
$base = "https://127.0.0.1:$port";
$log = "$nginx_dir/access.log";
$control = "http://127.0.0.1:$fabric_base";
$run_serial = 0;
$expected = []; // run prefix => messages
$problems = [];

function run_child(array $command): array
{
    $started = hrtime(true);
    $process = proc_open($command, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    $err = stream_get_contents($pipes[2]);
    proc_close($process);
    $seconds = (hrtime(true) - $started) / 1e9;
    $result = json_decode(trim($out), true);
    if (!is_array($result) || $err !== '') {
        fwrite(STDERR, "child failed: " . implode(' ', $command) . "\n$out$err\n");
        exit(1);
    }
    return $result + ['seconds' => $seconds];
}

function mirvo(string $mode, string $url, int $n, array $ini, array $extra = []): array
{
    global $module, $ca;
    $command = [PHP_BINARY, '-n', '-d', "extension=$module", '-d', "mirvo.cafile=$ca"];
    foreach ($ini as $name => $value) {
        array_push($command, '-d', "$name=$value");
    }
    array_push($command, __DIR__ . '/spool_child.php', $mode, $url, (string) $n, ...$extra);
    return run_child($command);
}

function nginx_run(string $mode, int $n, array $ini): array
{
    global $base, $run_serial, $expected;
    $prefix = sprintf('/s%d', ++$run_serial);
    $expected[$prefix] = $n;
    return mirvo($mode, $base . $prefix, $n, $ini);
}

function multi_run(int $n): array
{
    global $base, $ca, $run_serial, $expected;
    $prefix = sprintf('/s%d', ++$run_serial);
    $expected[$prefix] = $n;
    return run_child([PHP_BINARY, __DIR__ . '/async_child.php', 'multi', $base . $prefix, (string) $n, $ca]);
}

function spool_left(): int
{
    global $spool;
    return count(glob("$spool/spool-*.mq"));
}

function median(array $v): float
{
    sort($v);
    $n = count($v);
    return $n % 2 ? $v[intdiv($n, 2)] : ($v[$n / 2 - 1] + $v[$n / 2]) / 2;
}

function fmt(array $v, string $f): string
{
    return implode(' ', array_map(fn($x) => sprintf($f, $x), $v));
}

$off = ['mirvo.async_queue_size' => 100000];
$on = $off + ['mirvo.spool_dir' => $spool];

echo "(1) sendAsync call, mean over a burst of 20,000 (then flush), $rounds rounds each, alternating; target with the spool <= 5 us\n";
$means = ['off' => [], 'on' => []];
for ($r = 0; $r < $rounds; $r++) {
    foreach (['off' => $off, 'on' => $on] as $name => $ini) {
        $run = nginx_run('calls', 20000, $ini);
        if ($run['refused'] || !$run['flushed'] || $run['stats']['delivered'] !== 20000) {
            $problems[] = "calls, spool $name: " . json_encode($run);
        }
        $means[$name][] = $run['call_us'];
        if ($name === 'on' && spool_left()) {
            $problems[] = 'a spool file left after a run that delivered everything';
        }
    }
}
printf("    spool off: %.2f us per call (rounds: %s)\n", median($means['off']), fmt($means['off'], '%.2f'));
printf("    spool on:  %.2f us per call (rounds: %s)\n", median($means['on']), fmt($means['on'], '%.2f'));

echo "(2) N sendAsync then flush, process start to end, until the server has them all; $rounds rounds; target <= 1.0x curl_multi\n";
foreach ([20000, 100000] as $n) {
    $times = ['spool' => [], 'no spool' => [], 'curl_multi' => []];
    for ($r = 0; $r < $rounds; $r++) {
        $times['spool'][] = nginx_run('flush', $n, $on)['seconds'];
        if (spool_left()) {
            $problems[] = "flush of $n: a spool file left";
        }
        $times['no spool'][] = nginx_run('flush', $n, $off)['seconds'];
        $times['curl_multi'][] = multi_run($n)['seconds'];
    }
    foreach ($times as $name => $t) {
        printf("    %6d  %-10s %.3f s (rounds: %s)\n", $n, $name, median($t), fmt($t, '%.3f'));
    }
    printf("            ratio spool / curl_multi = %.3f, spool / no spool = %.3f\n",
           median($times['spool']) / median($times['curl_multi']), median($times['spool']) / median($times['no spool']));
}

echo "(3) a fabric that answers in 1 s: 5,000 sendAsync, then exit; then a process with the same token\n";
foreach (['no spool' => $off, 'spool' => $on] as $name => $ini) {
    $scenario = json_decode(file_get_contents("$control/scenario", false, stream_context_create(['http' => [
        'method' => 'POST', 'header' => "Content-Type: application/json\r\n",
        'content' => '{"delay_ms": 1000, "keep_alive": true}']])), true)['id'];
    $url = "https://127.0.0.1:" . ($fabric_base + 1) . "/s/$scenario";
    $exit = mirvo('exit', $url, 5000, $ini);
    $counted = json_decode(file_get_contents("$control/count/$scenario"), true)['count'];
    printf("    %-8s exit took %.2f s; the fabric had %d of 5000 by then\n", $name, $exit['seconds'], $counted);
    if ($name === 'spool') {
        $next = mirvo('adopt', $url, 5000, $ini, [$control]);
        $paths = json_decode(file_get_contents("$control/paths/$scenario"), true);
        $counts = array_count_values($paths);
        $missing = 0;
        for ($i = 0; $i < 5000; $i++) {
            $missing += !isset($counts["/s/$scenario/$i"]);
        }
        $twice = count(array_filter($counts, fn($c) => $c > 1));
        printf("             the next process: %.1f s until the fabric had them all (+ its own); %d missing, %d twice, spool files left %d\n",
               $next['seconds'], $missing, $twice, spool_left());
        if ($missing || spool_left()) {
            $problems[] = "1-s fabric: $missing missing, " . spool_left() . ' spool files left';
        }
    }
}

sleep(2); // nginx writes its access log at most a second late
$seen = [];
foreach (file($log, FILE_IGNORE_NEW_LINES) as $line) {
    if (preg_match('#^POST (/s\d+)/(\d+) (\d+) #', $line, $m)) {
        $seen[$m[1]][(int) $m[2]] = ($seen[$m[1]][(int) $m[2]] ?? 0) + 1;
    }
}
foreach ($expected as $prefix => $n) {
    $counts = $seen[$prefix] ?? [];
    $twice = count(array_filter($counts, fn($c) => $c > 1));
    if (count($counts) !== $n || $twice) {
        $problems[] = sprintf('%s: %d of %d distinct, %d more than once', $prefix, count($counts), $n, $twice);
    }
}
printf("exactly once: %d nginx runs, %d messages checked in the access log: %s\n", count($expected),
       array_sum($expected), $problems ? 'PROBLEMS ' . implode('; ', $problems) : 'every message once, no spool file left');
exit($problems ? 1 : 0);
