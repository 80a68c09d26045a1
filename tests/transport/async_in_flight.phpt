--TEST--
sendAsync over HTTP/1.1: a worker starts with 16 transfers in flight and takes more once its answers turn out slow, whatever the depth of the queue
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// One worker, 48 messages to a fabric that answers each after 10 s: before any answer the
// worker holds 16 of them; once the first answers show the round trip, the 32 left go out at
// once instead of in two more rounds of 16. Sampled every 2 ms until all have ended. The
// worker takes more only while the round trip is long against its own time per answer, which
// under ASan on a busy machine is a good part of a second: 3 s left it at about 20.
putenv('SCENARIO=' . $id = fabric_scenario(['delay_ms' => 10000, 'keep_alive' => true]));
$run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
for ($i = 0; $i < 48; $i++) {
    $client->sendAsync("/m$i", "m$i");
}
$before = $after = 0;
$until = microtime(true) + 90;
do {
    $s = Mirvo::asyncStats();
    if ($s['delivered'] + $s['failed'] === 0) {
        $before = max($before, $s['in_flight']);
    } else {
        $after = max($after, $s['in_flight']);
    }
    usleep(2000);
} while ($s['delivered'] + $s['failed'] < 48 && microtime(true) < $until);
echo json_encode(['before' => $before, 'after' => $after, 'stats' => $s]);
PHP, ['mirvo.async_workers' => 1, 'mirvo.async_timeout' => 60]);
$r = json_decode($run['out'], true) ?? $run;
echo "in flight before the first answer: ", $r['before'] ?? json_encode($r), "\n";
echo "in flight after it: ", isset($r['after']) && $r['after'] > 24 ? 'more than 24' : json_encode($r), "\n";
echo "delivered ", $r['stats']['delivered'] ?? '?', ", failed ", $r['stats']['failed'] ?? '?', "; fabric has ", fabric_count($id), "\n";
?>
--EXPECT--
in flight before the first answer: 16
in flight after it: more than 24
delivered 48, failed 0; fabric has 48
