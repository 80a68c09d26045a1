--TEST--
sendAsync and fork: the pool parks its workers instead of waiting for their answers; the child starts empty and delivers its own; nothing is sent twice; a thread per message still holds fork back
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!function_exists('pcntl_fork')) die('skip needs pcntl');
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../async.inc';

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

echo "--- 16 in flight to a fabric that answers in 5 s (8 s under valgrind) and 4 queued, then fork\n";
// One worker: 16 transfers in flight, the other 4 wait in the queue when the fork comes.
$forking = <<<'PHP'
<?php require dirname(getenv('TRANSPORT_INC')) . '/async.inc';
$inherited = async_socket_inodes(); // the test runner's own, if any
$client = transport_client(getenv('SLOW'));
for ($i = 0; $i < 20; $i++) {
    $client->sendAsync("/p$i", "parent $i");
}
fabric_wait(getenv('SLOW'), 16, 60.0);
$before = Mirvo::asyncStats();
$port = fabric_port('good');
$held = async_connections_to($port, async_socket_inodes());
$started = microtime(true);
$pid = pcntl_fork();
if ($pid === 0) {
    // The child has closed its copies of the parent's connections and of the workers' other
    // sockets (libcurl's wake-up pairs), before anything else.
    $inodes = async_socket_inodes();
    echo json_encode(['child_sockets' => [async_connections_to($port, $inodes), count(array_diff($inodes, $inherited))]]),
        "\n";
    $empty = Mirvo::asyncStats();
    $sent = transport_client(getenv('FAST'))->sendAsync('/child', 'from the child');
    $flushed = Mirvo::flush(10.0);
    echo json_encode(['child' => [$empty, $sent, $flushed, Mirvo::asyncStats()]]), "\n";
    async_child_exit(0);
}
$forked_at = microtime(true);
$took = $forked_at - $started;
// A program started by exec() inherits none of the workers' sockets (close-on-exec).
$in_exec = async_socket_inodes(shell_exec('ls -l /proc/self/fd'));
echo json_encode(['sockets' => [$held >= 16 ? 'parent holds them' : $held, async_connections_to($port, $in_exec),
    count(array_diff($in_exec, $inherited))]]), "\n";
pcntl_waitpid($pid, $status);
echo json_encode(['parent' => [$before, $took, $forked_at, pcntl_wexitstatus($status), Mirvo::flush(60.0), Mirvo::asyncStats()]]), "\n";
PHP;
foreach (['pool' => ['mirvo.async_workers' => 1], 'thread per message' => ['mirvo.async_workers' => 0]] as $mode => $ini) {
    $ini['mirvo.async_timeout'] = 60;
    // Valgrind, which runs the child and its shell_exec too, needs the answers later still.
    // Long enough that the 16 are all in flight before the first answer even on a busy machine.
    $delay_s = getenv('MIRVO_TEST_MODE') === 'valgrind' ? 8.0 : 5.0;
    $slow = fabric_scenario(['delay_ms' => $delay_s * 1000]);
    $fast = fabric_scenario([]);
    putenv("SLOW=$slow");
    putenv("FAST=$fast");
    $run = transport_run_php($forking, $ini + (extension_loaded('pcntl') ? [] : ['extension' => 'pcntl']));
    $lines = [];
    foreach (explode("\n", trim($run['out'])) as $line) {
        $lines += json_decode($line, true) ?? ['garbage' => $line];
    }
    [$before, $took, $forked_at, $child_exit, $flushed, $after] = $lines['parent'];
    [$empty, $sent, $child_flushed, $child_after] = $lines['child'];
    echo "$mode:\n";
    echo '  parent before fork ', json_encode($before), "\n";
    [$held, $exec_connections, $exec_sockets] = $lines['sockets'];
    [$child_connections, $child_sockets] = $lines['child_sockets'];
    echo '  connections to the fabric: ', json_encode([$held, $exec_connections, $child_connections]),
        " (parent, program from exec, forked child)\n";
    echo '  sockets of any kind: ', json_encode([$exec_sockets, $child_sockets]), " (program from exec, forked child)\n";
    // The pool's fork waits microseconds; a thread per message waits for the answers: the
    // fork returned once the last request's answer was due (the fork itself may start late
    // on a busy machine, when the answers are partly over).
    $answered_at = max(array_column(fabric_requests($slow), 'time')) + $delay_s;
    echo '  fork returned ', $forked_at < $answered_at - 2 ? 'before the answers' : ($forked_at >= $answered_at - 0.3 ? 'once answered' : $took),
        "\n";
    echo '  child ', json_encode($empty), ' ', var_export($sent, true), ' ', var_export($child_flushed, true), ' ',
        json_encode($child_after), "\n";
    echo '  parent after ', $child_exit, ' ', var_export($flushed, true), ' ', json_encode($after), "\n";
    $paths = array_column(fabric_requests($slow), 'path');
    echo '  fabric: ', count($paths), ' parent requests, ', count(array_unique($paths)), ' distinct; ',
        fabric_count($fast), " from the child\n";
    echo $run['err'];
}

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
        async_child_exit($client->send("/child-$round", 'c') === 200 ? 0 : 3);
    }
    $results[] = reap($pid);
}
echo implode(' ', $results), "\n";
var_dump(Mirvo::flush(20.0), fabric_wait($id, 60, 20.0));
?>
--EXPECT--
--- 16 in flight to a fabric that answers in 5 s (8 s under valgrind) and 4 queued, then fork
pool:
  parent before fork {"queued":4,"in_flight":16,"delivered":0,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
  connections to the fabric: ["parent holds them",0,0] (parent, program from exec, forked child)
  sockets of any kind: [0,0] (program from exec, forked child)
  fork returned before the answers
  child {"queued":0,"in_flight":0,"delivered":0,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0} 0 true {"queued":0,"in_flight":0,"delivered":1,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
  parent after 0 true {"queued":0,"in_flight":0,"delivered":20,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
  fabric: 20 parent requests, 20 distinct; 1 from the child
thread per message:
  parent before fork {"queued":0,"in_flight":20,"delivered":0,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
  connections to the fabric: ["parent holds them",0,0] (parent, program from exec, forked child)
  sockets of any kind: [0,0] (program from exec, forked child)
  fork returned once answered
  child {"queued":0,"in_flight":0,"delivered":0,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0} 0 true {"queued":0,"in_flight":0,"delivered":1,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
  parent after 0 true {"queued":0,"in_flight":0,"delivered":20,"failed":0,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
  fabric: 20 parent requests, 20 distinct; 1 from the child
--- forks right after sends whose handshakes are under way: every child can still use TLS
0 0 0 0 0 0 0 0 0 0
bool(true)
int(60)
