<?php
// A fabric that refuses connections for 5 s while a process sends messages for 10 s at a steady
// pace (RATE a second, default 1,000), then flushes: with the module's retries (default
// settings), the same with a spool, and, side by side in the same run, with
// mirvo.async_retry = none (one attempt, the pool of before). The fabric drops repeats by
// Idempotency-Key (the test fabric's drop_repeats): repeats are counted as they reached it, and
// as it took them (a message taken twice is one whose attempts carried different keys, or none).
// The test fabric's flaky port (tools/fabric) accepts and resets each connection while it is
// down, so it can count the attempts the down fabric received.
//   php bench/outage.php [rate=1000]   (bench/outage.sh starts the fabric and passes the module)
require __DIR__ . '/../tests/spool.inc';

$rate = (int) ($argv[1] ?? 1000);
$n = 10 * $rate;
$child = <<<'PHP'
<?php
$client = new Mirvo(getenv('URL'), 'ft', 'bench-token');
$n = (int) getenv('N');
$rate = (int) getenv('RATE');
$started = microtime(true);
$refused = 0;
for ($i = 0; $i < $n; $i++) {
    $refused += $client->sendAsync("/$i", "message $i") !== 0;
    // a steady pace
    $until = $started + ($i + 1) / $rate;
    while (($now = microtime(true)) < $until) {
        usleep((int) (($until - $now) * 1e6));
    }
}
$flushed = Mirvo::flush(120.0);
echo json_encode(['refused' => $refused, 'flushed' => $flushed, 'seconds' => microtime(true) - $started] + Mirvo::asyncStats());
PHP;

printf("%d sendAsync at %d/s; the fabric refuses connections from 2 s to 7 s\n", $n, $rate);
putenv("RATE=$rate");
$cases = ['retries (defaults)' => [], 'retries (defaults), spool on' => ['mirvo.spool_dir' => ''],
          'mirvo.async_retry=none' => ['mirvo.async_retry' => 'none']];
foreach ($cases as $name => $ini) {
    if (isset($ini['mirvo.spool_dir'])) {
        $ini['mirvo.spool_dir'] = $dir = spool_dir();
    }
    $id = fabric_scenario(['keep_alive' => true, 'drop_repeats' => true]);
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
    // Taken: recorded as a new message. Repeats: arrivals with a key already taken, answered
    // 200 and dropped by the fabric.
    $taken = array_count_values(array_column(fabric_requests($id), 'path'));
    $repeats = fabric_control('GET', "/repeats/$id");
    $arrived = $taken;
    foreach ($repeats as $repeat) {
        $arrived[$repeat['path']] = ($arrived[$repeat['path']] ?? 0) + 1;
    }
    $stats = fabric_control('GET', '/stats')["flaky-$port"];
    printf("  %s\n    delivered %d, failed %d, refused by sendAsync %d; the fabric took %d distinct (%d never arrived), "
           . "%d twice; %d arrived more than once (%d repeats dropped by Idempotency-Key); %d retries; %.1f s until flushed\n"
           . "    connection attempts while down: %d in 5 s (%.1f a second)\n",
           $name, $r['delivered'], $r['failed'], $r['refused'], count($taken), $n - count($taken),
           count(array_filter($taken, fn($c) => $c > 1)), count(array_filter($arrived, fn($c) => $c > 1)),
           count($repeats), $r['retried'], $r['seconds'], $stats['refused_attempts'], $stats['refused_attempts'] / 5);
    if (isset($dir)) {
        spool_remove_dir($dir);
        unset($dir);
    }
}
