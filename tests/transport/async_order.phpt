--TEST--
mirvo.async_order: faults of the first of three messages to one topic (503 with Retry-After, a reset after a pause, the deadline) × none/topic, seen in the fabric's arrival order; topic keeps call order, a retry holds the later ones; the adopter of a killed process keeps its order
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$slow = getenv('MIRVO_TEST_MODE') === 'valgrind' ? 3 : 1;
// The first message meets the fault; the other two are sent once the fabric has its first
// attempt (and, for the deadline, seconds later), so that without order they reach
// the fabric while the first is still under way.
// Each window below leaves seconds for the other two to travel on a busy machine: the first's
// fault lasts longer than 2 and 3 need to arrive, and with order they still have half their
// deadline left once the first has ended.
$deadline = 6 * $slow;
$faults = [
    '503 Retry-After: 5, then 200' => [['status' => 503, 'headers' => [['Retry-After', '5']], 'times' => 1, 'then' => []], 0, 60],
    'reset after a pause, then 200' => [['delay_ms' => 4000 * $slow, 'drop_reset' => true, 'times' => 1, 'then' => []], 0, 60],
    'slower than its deadline' => [['delay_ms' => 12000 * $slow, 'times' => 1, 'then' => []], 3 * $slow, $deadline],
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
foreach ($faults as $name => [$plan, $gap, $message_deadline]) {
    echo "$name:\n";
    foreach (['none', 'topic'] as $order) {
        $id = fabric_scenario($plan);
        putenv("SCENARIO=$id");
        putenv("GAP=$gap");
        // Attempts are cut by the deadline only, not by their time limit.
        $run = transport_run_php($script, ['mirvo.async_order' => $order, 'mirvo.async_retry' => 'all', 'mirvo.async_timeout' => 60,
            'mirvo.async_deadline' => $message_deadline, 'mirvo.async_backoff' => 0.05, 'mirvo.async_backoff_max' => 0.1]);
        ['outcomes' => $outcomes, 'called' => $called] = json_decode($run['out'], true) + ['outcomes' => null, 'called' => 0];
        $requests = fabric_requests($id);
        $bodies = array_column($requests, 'body');
        $times = array_column($requests, 'time', 'body'); // the last arrival of each
        // Without order 2 and 3 travel side by side, so either may reach the fabric first.
        $arrival = implode(' ', $bodies);
        if ($order === 'none') {
            $arrival = preg_replace('/\b3 2\b/', '2 3', $arrival);
        }
        printf("  %-5s arrival %s; outcomes %s%s\n", $order, $arrival,
            is_array($outcomes) ? implode(' ', $outcomes) : json_encode($run),
            $name === 'slower than its deadline' ? '; 2 waited for the deadline of 1: ' . json_encode($times['2'] >= $called + $deadline - 0.05) : '');
    }
}

echo "adopted from a killed process:\n";
foreach (['none', 'topic'] as $order) {
    $dir = spool_dir();
    $id = fabric_scenario(['keep_alive' => true]);
    // Refuses connections until the process is killed: its messages are all still waiting then.
    $flaky = fabric_flaky_port([[0, 600000]]);
    putenv("FLAKY=https://127.0.0.1:$flaky/s/$id/");
    $ini = ['mirvo.spool_dir' => $dir, 'mirvo.async_order' => $order, 'mirvo.async_backoff' => 0.05,
            'mirvo.async_backoff_max' => 0.1, 'mirvo.async_timeout' => 2 * $slow];
    transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = new Mirvo(getenv('FLAKY'), null, 'order-token');
for ($i = 1; $i <= 8; $i++) {
    $client->sendAsync('/orders', (string) $i);
}
usleep(300000);
posix_kill(getmypid(), SIGKILL);
PHP, $ini + (extension_loaded('posix') ? [] : ['extension' => 'posix']));
    fabric_flaky_up($flaky);
    putenv("SCENARIO=$id");
    transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
transport_client(getenv('SCENARIO'), 'good', 'order-token')->sendAsync('/own', 'own');
fabric_wait(getenv('SCENARIO'), 9, 60.0);
Mirvo::flush(30.0);
PHP, $ini + ['mirvo.async_deadline' => 60]);
    $bodies = array_values(array_filter(array_column(fabric_requests($id), 'body'), fn($b) => $b !== 'own'));
    printf("  %-5s %s\n", $order, $order === 'topic' ? implode(' ', $bodies) : (count($bodies) === 8 && count(array_unique($bodies)) === 8 ? 'all 8 once' : implode(' ', $bodies)));
    spool_remove_dir($dir);
}
?>
--EXPECT--
503 Retry-After: 5, then 200:
  none  arrival 1 2 3 1; outcomes delivered delivered delivered
  topic arrival 1 1 2 3; outcomes delivered delivered delivered
reset after a pause, then 200:
  none  arrival 1 2 3 1; outcomes delivered delivered delivered
  topic arrival 1 1 2 3; outcomes delivered delivered delivered
slower than its deadline:
  none  arrival 1 2 3; outcomes delivered delivered failed; 2 waited for the deadline of 1: false
  topic arrival 1 2 3; outcomes delivered delivered failed; 2 waited for the deadline of 1: true
adopted from a killed process:
  none  all 8 once
  topic 1 2 3 4 5 6 7 8
