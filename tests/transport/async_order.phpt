--TEST--
mirvo.async_order: faults of the first of three messages to one topic (503 with Retry-After, a reset after a pause, the deadline) × none/topic, seen in the fabric's arrival order; topic keeps call order, a retry holds the later ones
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

$slow = getenv('MIRVO_TEST_MODE') === 'valgrind' ? 3 : 1;
// The first message meets the fault; the other two are sent once the fabric has its first
// attempt (and, for the deadline, a second later), so that without order they reach
// the fabric while the first is still under way.
$deadline = 4 * $slow;
$faults = [
    '503 Retry-After: 3, then 200' => [['status' => 503, 'headers' => [['Retry-After', '3']], 'times' => 1, 'then' => []], 0],
    'reset after a pause, then 200' => [['delay_ms' => 2000 * $slow, 'body' => str_repeat('x', 64), 'reset_after_bytes' => 10, 'times' => 1, 'then' => []], 0],
    'slower than its deadline' => [['delay_ms' => 6000 * $slow, 'times' => 1, 'then' => []], 1],
];
$script = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$outcomes = [];
Mirvo::onDelivery(function (array $r) use (&$outcomes) { $outcomes[] = $r['delivered'] ? 'delivered' : 'failed'; });
$client = transport_client(getenv('SCENARIO'));
$called = microtime(true);
$client->sendAsync('/orders', '1');
fabric_wait(getenv('SCENARIO'), 1, 30.0);
usleep((int) (1e6 * (float) getenv('GAP')));
$client->sendAsync('/orders', '2');
$client->sendAsync('/orders', '3');
Mirvo::flush(60.0);
sort($outcomes);
echo json_encode(['outcomes' => $outcomes, 'called' => $called]);
PHP;
foreach ($faults as $name => [$plan, $gap]) {
    echo "$name:\n";
    foreach (['none', 'topic'] as $order) {
        $id = fabric_scenario($plan);
        putenv("SCENARIO=$id");
        putenv("GAP=$gap");
        $run = transport_run_php($script, ['mirvo.async_order' => $order, 'mirvo.async_retry' => 'all',
            'mirvo.async_deadline' => $deadline, 'mirvo.async_backoff' => 0.05, 'mirvo.async_backoff_max' => 0.1]);
        ['outcomes' => $outcomes, 'called' => $called] = json_decode($run['out'], true) + ['outcomes' => null, 'called' => 0];
        $requests = fabric_requests($id);
        $bodies = array_column($requests, 'body');
        $times = array_column($requests, 'time', 'body'); // the last arrival of each
        printf("  %-5s arrival %s; outcomes %s%s\n", $order, implode(' ', $bodies),
            is_array($outcomes) ? implode(' ', $outcomes) : json_encode($run),
            $name === 'slower than its deadline' ? '; 2 waited for the deadline of 1: ' . json_encode($times['2'] >= $called + $deadline - 0.05) : '');
    }
}
?>
--EXPECT--
503 Retry-After: 3, then 200:
  none  arrival 1 2 3 1; outcomes delivered delivered delivered
  topic arrival 1 1 2 3; outcomes delivered delivered delivered
reset after a pause, then 200:
  none  arrival 1 2 3 1; outcomes delivered delivered delivered
  topic arrival 1 1 2 3; outcomes delivered delivered delivered
slower than its deadline:
  none  arrival 1 2 3; outcomes delivered delivered failed; 2 waited for the deadline of 1: false
  topic arrival 1 2 3; outcomes delivered delivered failed; 2 waited for the deadline of 1: true
