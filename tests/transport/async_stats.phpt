--TEST--
sendAsync outcomes: asyncStats counts delivered, failed and rejected; flush waits for what is left; the time limit ends a stalled transfer; a full queue refuses with false
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// Runs $body in a child with the helpers and $ini; the child prints one JSON value.
function in_child(string $body, array $ini): array
{
    $run = transport_run_php("<?php require getenv('TRANSPORT_INC');\n$body", $ini);
    $result = json_decode(trim($run['out']), true);
    if (!is_array($result) || $run['err'] !== '' || $run['exit'] !== 0) {
        throw new RuntimeException("child failed: " . json_encode($run));
    }
    return $result;
}

echo "--- every outcome, in both delivery modes\n";
$targets = [];
foreach ([200, 201, 204, 404, 503] as $status) {
    $targets[] = fabric_topic_url(fabric_scenario(['status' => $status]));
}
$targets[] = fabric_topic_url(fabric_scenario(['drop' => true]));
$targets[] = fabric_base('closed') . '/';
$targets[] = fabric_base('badtls') . '/';
putenv('TARGETS=' . implode(' ', $targets));
$outcomes = <<<'PHP'
$before = Mirvo::asyncStats();
foreach (explode(' ', getenv('TARGETS')) as $url) {
    if ((new Mirvo($url, 'ft', 'cap'))->sendAsync('/t', 'outcome') !== 0) {
        echo "refused\n";
    }
}
$flushed = Mirvo::flush(20.0);
echo json_encode([$before, $flushed, Mirvo::asyncStats()]);
PHP;
foreach ([2, 0] as $workers) {
    // One attempt each, as these outcomes are about counting (retries: reliability/retries.phpt).
    [$before, $flushed, $after] = in_child($outcomes, ['mirvo.async_workers' => $workers, 'mirvo.async_retry' => 'none']);
    echo "workers=$workers: ", json_encode($before), ' ', var_export($flushed, true), ' ', json_encode($after), "\n";
}

echo "--- a full queue refuses and counts; flush gives up on a stalled fabric; the time limit fails what it holds\n";
// One worker with 16 transfers in flight and 5 places in the queue; the fabric answers after
// 60 s, the time limit is 5 s: seconds for every message to reach the fabric first, even on
// a busy machine (valgrind, which runs the child too, needs longer to fill them).
$limit = getenv('MIRVO_TEST_MODE') === 'valgrind' ? 8 : 5;
putenv('SCENARIO=' . $stalled = fabric_scenario(['delay_ms' => 60000]));
$full = <<<'PHP'
$client = transport_client(getenv('SCENARIO'));
$results = [];
for ($i = 0; $i < 40; $i++) {
    $results[] = $client->sendAsync("/q$i", "m$i");
    // The first 16 go one by one into the worker's transfers; the rest fill the queue at once.
    for ($wait = 0; $i < 16 && Mirvo::asyncStats()['queued'] > 0 && $wait < 20000; $wait++) {
        usleep(1000);
    }
}
fabric_wait(getenv('SCENARIO'), 16, 60.0);
$taken = Mirvo::asyncStats();
$started = microtime(true);
$short = Mirvo::flush(0.3);
$short_took = microtime(true) - $started;
$started = microtime(true);
$long = Mirvo::flush(60.0);
$long_took = microtime(true) - $started;
echo json_encode(['accepted' => count(array_keys($results, 0, true)), 'refused' => count(array_keys($results, false, true)),
    'first_refused' => array_search(false, $results, true), 'taken' => $taken, 'short' => $short,
    'short_took' => $short_took >= 0.29 && $short_took < 3 ? 'waited 0.3 s' : $short_took, 'long' => $long, 'long_took' => $long_took, 'end' => Mirvo::asyncStats()]);
PHP;
// One attempt each: on a busy machine the limit can end a handshake, which retries would repeat.
$r = in_child($full, ['mirvo.async_workers' => 1, 'mirvo.async_queue_size' => 5, 'mirvo.async_timeout' => $limit,
    'mirvo.async_retry' => 'none']);
var_dump($r['accepted'], $r['refused'], $r['first_refused']);
echo json_encode($r['taken']), "\n";
var_dump($r['short'], $r['short_took'], $r['long']);
// 16 time out after the limit, then the 5 from the queue after one more.
var_dump($r['long_took'] > 1.2 * $limit && $r['long_took'] < 2 * $limit + 10 ? 'two limits' : $r['long_took']);
echo json_encode($r['end']), "\n";
// Each message taken was attempted once; none of the refused ones was sent.
$paths = array_column(fabric_requests($stalled), 'path');
sort($paths);
$want = array_map(fn($i) => "/s/$stalled/q$i", range(0, 20));
sort($want);
var_dump($paths === $want);

echo "--- one thread per message: the same time limit\n";
putenv('SCENARIO=' . fabric_scenario(['delay_ms' => 60000]));
$r = in_child(<<<'PHP'
$client = transport_client(getenv('SCENARIO'));
for ($i = 0; $i < 3; $i++) {
    $client->sendAsync("/d$i", 'm');
}
$started = microtime(true);
echo json_encode([Mirvo::flush(60.0), microtime(true) - $started, Mirvo::asyncStats()]);
PHP, ['mirvo.async_workers' => 0, 'mirvo.async_timeout' => $limit, 'mirvo.async_retry' => 'none']);
$r[1] = $r[1] > 0.8 * $limit && $r[1] < $limit + 10 ? 'one limit' : $r[1];
echo json_encode($r), "\n";

echo "--- kept-alive connections: reused, but never across TLS settings\n";
// One worker, so every message goes through one connection cache. The wronghost listener's
// certificate does not name 127.0.0.1: checks off, it answers; checks on, the handshake fails.
putenv('REUSED=' . $reused = fabric_scenario(['keep_alive' => true]));
putenv('ISOLATED=' . $isolated = fabric_scenario(['keep_alive' => true]));
$r = in_child(<<<'PHP'
$client = transport_client(getenv('REUSED'));
for ($i = 0; $i < 100; $i++) {
    $client->sendAsync("/k$i", 'm');
    Mirvo::flush(5.0); // one at a time: one connection suffices
}
$stats = [Mirvo::asyncStats()];
$unchecked = transport_client(getenv('ISOLATED'), 'wronghost');
$unchecked->__sslchecks = 0;
$unchecked->sendAsync('/unchecked', 'm');
Mirvo::flush(5.0);
$checked = transport_client(getenv('ISOLATED'), 'wronghost');
$checked->sendAsync('/checked', 'm');
Mirvo::flush(5.0);
$stats[] = Mirvo::asyncStats();
echo json_encode($stats);
PHP, ['mirvo.async_workers' => 1, 'mirvo.async_retry' => 'none']);
echo json_encode($r), "\n";
var_dump(count(array_unique(array_column(fabric_requests($reused), 'conn'))));
var_dump(array_column(fabric_requests($isolated), 'path') === ["/s/$isolated/unchecked"]);

echo "--- flush with nothing sent, and with odd timeouts\n";
var_dump(Mirvo::flush(), Mirvo::flush(0.0), Mirvo::flush(-5.0), Mirvo::flush(NAN), Mirvo::flush(INF));
?>
--EXPECT--
--- every outcome, in both delivery modes
workers=2: {"queued":0,"in_flight":0,"delivered":0,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0} true {"queued":0,"in_flight":0,"delivered":3,"failed":5,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
workers=0: {"queued":0,"in_flight":0,"delivered":0,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0} true {"queued":0,"in_flight":0,"delivered":3,"failed":5,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
--- a full queue refuses and counts; flush gives up on a stalled fabric; the time limit fails what it holds
int(21)
int(19)
int(21)
{"queued":5,"in_flight":16,"delivered":0,"failed":0,"rejected":19,"retried":0,"waiting":0,"reports_dropped":0}
bool(false)
string(12) "waited 0.3 s"
bool(true)
string(10) "two limits"
{"queued":0,"in_flight":0,"delivered":0,"failed":21,"rejected":19,"retried":0,"waiting":0,"reports_dropped":0}
bool(true)
--- one thread per message: the same time limit
[true,"one limit",{"queued":0,"in_flight":0,"delivered":0,"failed":3,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}]
--- kept-alive connections: reused, but never across TLS settings
[{"queued":0,"in_flight":0,"delivered":100,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0},{"queued":0,"in_flight":0,"delivered":101,"failed":1,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}]
int(1)
bool(true)
--- flush with nothing sent, and with odd timeouts
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
