--TEST--
sendAsync at process exit: the drain ends at mirvo.shutdown_timeout or at the transfer's time limit, whichever comes first, and the process still ends cleanly
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
// Valgrind runs the child too: its timing would be valgrind's.
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip timing-bound');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// The fabric holds every answer for two minutes. With the time limit above the shutdown
// bound, the exit gives up after the bound, keeps libcurl's global state for the transfers
// still running, and the process ends without a crash; with the time limit below it, the
// transfers fail at the limit and the exit follows.
$child = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
for ($i = 0; $i < 32; $i++) { // all in flight at once, in either mode
    $results[] = $client->sendAsync("/slow$i", 'm');
}
echo json_encode(array_unique($results)), "\n";
PHP;
// Bound and limit leave a busy machine seconds to send all 32 first; the upper bounds are
// generous and still far below the other setting.
$cases = [
    'bound 5 s, limit 120 s' => [['mirvo.shutdown_timeout' => 5, 'mirvo.async_timeout' => 120], 5.0],
    'bound 30 s, limit 4 s' => [['mirvo.shutdown_timeout' => 30, 'mirvo.async_timeout' => 4], 4.0],
];
foreach ([2, 0] as $workers) {
    foreach ($cases as $name => [$ini, $expected_s]) {
        $id = fabric_scenario(['delay_ms' => 120000]);
        putenv("SCENARIO=$id");
        // One attempt each: a timed-out attempt retried (the default) would keep the drain going.
        $run = transport_run_php($child, $ini + ['mirvo.async_workers' => $workers, 'mirvo.async_retry' => 'safe'], 90.0);
        $count = fabric_wait($id, 32, 5.0);
        $s = $run['seconds'];
        printf("workers=%d, %s: exit %d, %s%s, %d sent, %s\n", $workers, $name, $run['exit'], trim($run['out']),
            $run['err'], $count, $s >= $expected_s - 0.05 && $s < $expected_s + 10.0 ? "about $expected_s s" : "$s s");
    }
}
?>
--EXPECT--
workers=2, bound 5 s, limit 120 s: exit 0, [0], 32 sent, about 5 s
workers=2, bound 30 s, limit 4 s: exit 0, [0], 32 sent, about 4 s
workers=0, bound 5 s, limit 120 s: exit 0, [0], 32 sent, about 5 s
workers=0, bound 30 s, limit 4 s: exit 0, [0], 32 sent, about 4 s
