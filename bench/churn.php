<?php
// Short-lived processes against a slow fabric, with the spool: LANES lanes, each running one
// PHP process after another for SECONDS; each process lives 0.7 s, queueing PER messages at a
// steady pace over its life, and ends (module shutdown, as a recycled FPM child does). The
// fabric answers 200 after 1 s (or the delay given), so messages are still in flight when their
// process ends. A last process then stays until every message has arrived (it adopts what the
// others left).
// Counts how often each message reached the fabric, and how long the processes took to end.
// Each module of CHURN_MODULES (comma-separated; default MIRVO_MODULE) runs the whole case in
// turn, in the order given, so that two builds compare side by side in one run (A,B,A,B).
//   php bench/churn.php [seconds=20] [lanes=8] [per=10] [fabric delay ms=1000] [ini=value ...]
//   (bench/churn.sh starts the fabric and passes the module)
require __DIR__ . '/../tests/spool.inc';

$seconds = (float) ($argv[1] ?? 20);
$lanes = (int) ($argv[2] ?? 8);
$per = (int) ($argv[3] ?? 10);
$delay_ms = (int) ($argv[4] ?? 1000);
$ini = [];
foreach (array_slice($argv, 5) as $kv) {
    [$k, $v] = explode('=', $kv, 2);
    $ini[$k] = $v;
}

$child = <<<'PHP'
<?php
$started = microtime(true);
$client = new Mirvo(getenv('URL'), 'ft', 'bench-token');
$per = (int) getenv('PER');
for ($i = 0; $i < $per; $i++) {
    $client->sendAsync('/' . getenv('TAG') . "-$i", 'm');
    $until = $started + 0.7 * ($i + 1) / $per;
    while (($now = microtime(true)) < $until) {
        usleep((int) (($until - $now) * 1e6));
    }
}
PHP;
$drain = <<<'PHP'
<?php
require getenv('TRANSPORT_INC');
$client = new Mirvo(getenv('URL'), 'ft', 'bench-token');
$wanted = (int) getenv('WANTED');
$id = getenv('SCENARIO');
for ($until = microtime(true) + 300, $i = 0; microtime(true) < $until; $i++) {
    $client->sendAsync("/drain-$i", 'm');
    $paths = array_unique(array_column(fabric_requests($id), 'path'));
    if (count(preg_grep('~/L\d+-~', $paths)) >= $wanted) {
        break;
    }
    usleep(500000);
}
var_dump(Mirvo::flush(60.0));
PHP;

foreach (explode(',', getenv('CHURN_MODULES') ?: getenv('MIRVO_MODULE')) as $module) {
    putenv("MIRVO_MODULE=$module");
    $id = fabric_scenario(['delay_ms' => $delay_ms, 'keep_alive' => true]);
    $dir = spool_dir();
    putenv('URL=' . rtrim(fabric_topic_url($id), '/'));
    putenv("PER=$per");
    $settings = $ini + ['mirvo.spool_dir' => $dir];
    $started = microtime(true);
    $running = [];
    $runs = array_fill(0, $lanes, 0);
    $lives = [];
    $processes = 0;
    while (true) {
        foreach ($running as $lane => $p) {
            if (!proc_get_status($p['process'])['running']) {
                spool_wait($p);
                $lives[] = microtime(true) - $p['at'];
                unset($running[$lane]);
            }
        }
        if (microtime(true) - $started >= $seconds && !$running) {
            break;
        }
        for ($lane = 0; $lane < $lanes && microtime(true) - $started < $seconds; $lane++) {
            if (!isset($running[$lane])) {
                putenv("TAG=L$lane-r" . $runs[$lane]++);
                $running[$lane] = spool_start_php($child, $settings) + ['at' => microtime(true)];
                $processes++;
            }
        }
        usleep(5000);
    }
    $wanted = $per * array_sum($runs);
    putenv("WANTED=$wanted");
    putenv("SCENARIO=$id");
    $drained = spool_wait(spool_start_php($drain, $settings), 400.0);
    $requests = array_filter(fabric_requests($id), fn($r) => preg_match('~/L\d+-~', $r['path']));
    $counts = array_count_values(array_column($requests, 'path'));
    // A receiver that drops repeats by Idempotency-Key sees a message twice only if its arrivals
    // carry different keys.
    $keys = [];
    foreach ($requests as $r) {
        $keys[$r['path']][implode(',', fabric_header_values($r, 'Idempotency-Key'))] = true;
    }
    $by_key = count(array_filter($keys, fn($k) => count($k) > 1));
    $hist = array_count_values($counts);
    ksort($hist);
    $twice = count(array_filter($counts, fn($n) => $n == 2));
    $more = count(array_filter($counts, fn($n) => $n > 2));
    sort($lives);
    printf("%s\n  %d processes of 0.7 s in %d lanes over %.0f s, %d messages each, fabric answering after %.1f s, spool on%s;"
        . " a process took %.2f s from start to end (median; max %.2f)\n",
        $module, $processes, $lanes, $seconds, $per, $delay_ms / 1000, $ini ? ' (' . http_build_query($ini, '', ', ') . ')' : '',
        $lives[intdiv(count($lives), 2)], end($lives));
    printf("  queued %d; reached the fabric: %d distinct, %d lost, twice %d (%.2f%%), more than twice %d; times reached: %s; drain: %s\n",
        $wanted, count($counts), $wanted - count($counts), $twice, 100 * $twice / max($wanted, 1), $more,
        json_encode($hist), trim($drained['out'] . $drained['err']));
    printf("  after dropping repeats by Idempotency-Key: twice %d; spool files left: %d\n", $by_key, count(spool_files($dir)));
    spool_remove_dir($dir);
}
