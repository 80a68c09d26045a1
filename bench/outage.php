<?php
// A fabric that refuses connections for 5 s while a process sends 10,000 messages at a steady
// pace (1,000 a second), then flushes: with the module's retries (default settings) and, side
// by side in the same run, with mirvo.async_retry = none (one attempt, the pool of before).
// The test fabric's flaky port (tools/fabric) accepts and resets each connection while it is
// down, so it can count the attempts the down fabric received.
//   php bench/outage.php   (bench/outage.sh starts the fabric and passes the module)
require __DIR__ . '/../tests/transport.inc';

$n = 10000;
$child = <<<'PHP'
<?php
$client = new Mirvo(getenv('URL'), 'ft', 'bench-token');
$n = (int) getenv('N');
$started = microtime(true);
$refused = 0;
for ($i = 0; $i < $n; $i++) {
    $refused += $client->sendAsync("/$i", "message $i") !== 0;
    // a steady 1,000 a second
    $until = $started + ($i + 1) / 1000;
    while (($now = microtime(true)) < $until) {
        usleep((int) (($until - $now) * 1e6));
    }
}
$flushed = Mirvo::flush(120.0);
echo json_encode(['refused' => $refused, 'flushed' => $flushed, 'seconds' => microtime(true) - $started] + Mirvo::asyncStats());
PHP;

printf("%d sendAsync at 1,000/s; the fabric refuses connections from 2 s to 7 s\n", $n);
foreach (['retries (defaults)' => [], 'mirvo.async_retry=none' => ['mirvo.async_retry' => 'none']] as $name => $ini) {
    $id = fabric_scenario(['keep_alive' => true]);
    // The windows start when the port is made: just before the child starts.
    $port = fabric_flaky_port([[2000, 7000]], 'reset');
    putenv("URL=https://127.0.0.1:$port/s/$id");
    putenv("N=$n");
    $run = transport_run_php($child, $ini, 300.0);
    $r = json_decode($run['out'], true);
    if (!is_array($r)) {
        fwrite(STDERR, "child failed: " . json_encode($run) . "\n");
        exit(1);
    }
    $paths = array_count_values(array_column(fabric_requests($id), 'path'));
    $stats = fabric_control('GET', '/stats')["flaky-$port"];
    printf("  %s\n    delivered %d, failed %d, refused by sendAsync %d; the fabric got %d distinct, %d twice; "
           . "%d retries; %.1f s until flushed\n    connection attempts while down: %d in 5 s (%.1f a second)\n",
           $name, $r['delivered'], $r['failed'], $r['refused'], count($paths), count(array_filter($paths, fn($c) => $c > 1)),
           $r['retried'], $r['seconds'], $stats['refused_attempts'], $stats['refused_attempts'] / 5);
}
