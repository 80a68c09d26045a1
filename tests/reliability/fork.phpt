--TEST--
Fork while asynchronous sends are in flight: both processes' messages arrive, neither hangs at exit
--SKIPIF--
<?php
if (!function_exists('pcntl_fork')) die('skip needs pcntl');
require __DIR__ . '/../fabric.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../async.inc';

// The fabric holds every answer a while, so the first workers are still in flight at the fork.
$id = fabric_scenario(['delay_ms' => 400]);
$client = new Mirvo(fabric_topic_url($id));
for ($i = 0; $i < 5; $i++) {
    $client->sendAsync("/before-$i", "before $i");
}
$forked = microtime(true);
$pid = pcntl_fork();
if ($pid === 0) {
    $status = $client->send('/child-sync', 'from the child');
    $client->sendAsync('/child-async', 'from the child, async');
    async_child_exit($status === 200 ? 0 : 3);
}
$status = $client->send('/parent-sync', 'from the parent');
$client->sendAsync('/parent-async', 'from the parent, async');
pcntl_waitpid($pid, $child_status);
$child_took = microtime(true) - $forked;

var_dump($status, pcntl_wifexited($child_status), pcntl_wexitstatus($child_status));
// The child waits for its own worker at exit, not for the parent's (which it does not have).
var_dump($child_took < 10);

fabric_wait($id, 9, 20.0);
$got = [];
foreach (fabric_requests($id) as $r) {
    $got[] = basename($r['path']) . ' = ' . $r['body'];
}
sort($got);
echo implode("\n", $got), "\n";
?>
--EXPECT--
int(200)
bool(true)
int(0)
bool(true)
before-0 = before 0
before-1 = before 1
before-2 = before 2
before-3 = before 3
before-4 = before 4
child-async = from the child, async
child-sync = from the child
parent-async = from the parent, async
parent-sync = from the parent
