--TEST--
sendAsync and fork: fork waits for the transfers in flight, so a child never inherits a lock held by a worker
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!function_exists('pcntl_fork')) die('skip needs pcntl');
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// Waits for a child (at most $timeout_s, then kills it); its exit status, or 'hung'.
function reap(int $pid, float $timeout_s = 20.0)
{
    $deadline = microtime(true) + $timeout_s;
    while (microtime(true) < $deadline) {
        if (pcntl_waitpid($pid, $status, WNOHANG) === $pid) {
            return pcntl_wifexited($status) ? pcntl_wexitstatus($status) : 'signalled';
        }
        usleep(10000);
    }
    function_exists('posix_kill') ? posix_kill($pid, 9) : exec('kill -9 ' . $pid);
    pcntl_waitpid($pid, $status);
    return 'hung';
}

echo "--- a worker waiting for its answer holds fork back until the answer is in\n";
$id = fabric_scenario(['delay_ms' => 800]);
$client = transport_client($id);
$client->sendAsync('/before', 'in flight');
fabric_wait($id, 1);
$started = microtime(true);
$pid = pcntl_fork();
if ($pid === 0) {
    exit(transport_client(fabric_scenario([]))->send('/child', 'from the child') === 200 ? 0 : 3);
}
$fork_took = microtime(true) - $started;
var_dump($fork_took >= 0.5, reap($pid));

echo "--- forks right after sends whose handshakes are under way: every child can still use TLS\n";
$id = fabric_scenario([]);
$client = transport_client($id);
$results = [];
for ($round = 0; $round < 10; $round++) {
    for ($i = 0; $i < 5; $i++) {
        $client->sendAsync("/r$round-$i", 'm');
    }
    $pid = pcntl_fork();
    if ($pid === 0) {
        exit($client->send("/child-$round", 'c') === 200 ? 0 : 3);
    }
    $results[] = reap($pid);
}
echo implode(' ', $results), "\n";
var_dump(fabric_wait($id, 60, 20.0));
?>
--EXPECT--
--- a worker waiting for its answer holds fork back until the answer is in
bool(true)
int(0)
--- forks right after sends whose handshakes are under way: every child can still use TLS
0 0 0 0 0 0 0 0 0 0
int(60)
