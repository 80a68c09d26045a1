--TEST--
Spool: a process killed with SIGKILL with 5,000 messages queued; the next process with the same token delivers every one exactly once, one with another token none
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip 5,000 transfers are too many for valgrind');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$dir = spool_dir();
$id = fabric_scenario(['keep_alive' => true]);
// A fabric that takes connections and never answers the handshake: the first of the 128
// messages hold both workers' transfer slots (16 each: no answer ever gives a round trip to
// grow on), so the 5,000 behind them are still queued at the kill.
// A port of the system's choosing: fixed ports near the fabric's belong to other tests.
$stalled = stream_socket_server("tcp://127.0.0.1:0", $errno, $error);
$stalled_port = parse_url('tcp://' . stream_socket_get_name($stalled, false), PHP_URL_PORT);
putenv("SCENARIO=$id");
putenv("STALLED=https://127.0.0.1:$stalled_port");
$run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$stuck = new Mirvo(getenv('STALLED'), null, 'kill-secret-token');
for ($i = 0; $i < 128; $i++) {
    $stuck->sendAsync("/stuck$i", "stuck $i");
}
$client = transport_client(getenv('SCENARIO'), 'good', 'kill-secret-token');
$taken = 0;
for ($i = 0; $i < 5000; $i++) {
    $taken += $client->sendAsync("/m$i", "message $i") === 0;
}
echo "taken $taken, queued ", Mirvo::asyncStats()['queued'] >= 5000 ? 'all 5,000 behind the stuck ones' : Mirvo::asyncStats()['queued'], "\n";
posix_kill(getmypid(), SIGKILL);
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_queue_size' => 10000, 'mirvo.async_timeout' => 60, 'mirvo.async_retry' => 'none']
    + (extension_loaded('posix') ? [] : ['extension' => 'posix']));
fclose($stalled);
echo $run['out'], "killed: ", json_encode($run['exit'] !== 0 && $run['err'] === ''), "\n";
$files = spool_files($dir);
$bytes = implode('', array_map('file_get_contents', $files));
echo count($files) > 0 ? 'its spool files' : 'no spool file', "; token on disk: ", json_encode(str_contains($bytes, 'kill-secret-token')),
    "; fabric has ", fabric_count($id), "\n";

$next = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'), 'good', getenv('TOKEN'));
$client->sendAsync('/own-' . getenv('TOKEN'), 'own');
if (getenv('WAIT_FOR') === '0') {
    usleep(2500000); // a round of adoption at the start, and the next
} else {
    fabric_wait(getenv('SCENARIO'), (int) getenv('WAIT_FOR'), 60.0);
}
Mirvo::flush(60.0);
$s = Mirvo::asyncStats();
echo "delivered {$s['delivered']}, failed {$s['failed']}\n";
PHP;
// Adoption runs as the workers start: a process with another token looks, and leaves them.
putenv('TOKEN=other-token');
putenv('WAIT_FOR=0');
// A short deadline: the stuck ones, adopted, find nothing listening any more and fail after it.
$other = transport_run_php($next, ['mirvo.spool_dir' => $dir, 'mirvo.async_deadline' => 10]);
echo "other token: ", $other['out'], $other['err'], "fabric has ", fabric_count($id), ", spool file still there: ",
    json_encode(spool_files($dir) === $files), "\n";

putenv('TOKEN=kill-secret-token');
putenv('WAIT_FOR=5002');
$same = transport_run_php($next, ['mirvo.spool_dir' => $dir, 'mirvo.async_deadline' => 10]);
// Of the 128 stuck ones, those in flight at the kill may still reach their fabric until their
// attempt's time limit (60 s) has passed: they stay on disk until then. Those not yet started
// get their one attempt (their call's retry mode: none) and end in failed.mq.
preg_match('/delivered (\d+), failed (\d+)/', $same['out'], $same_counts);
echo "same token: delivered ", $same_counts[1] ?? '?', $same['err'], "\n";
$counts = spool_path_counts($id);
$missing = 0;
for ($i = 0; $i < 5000; $i++) {
    $missing += !isset($counts["/s/$id/m$i"]);
}
echo "missing $missing, twice ", count(array_filter($counts, fn($n) => $n > 1)), ", requests ", array_sum($counts), "\n";
$info = spool_wait(spool_start_php('<?php (new ReflectionExtension("mirvo"))->info();', ['mirvo.spool_dir' => $dir]));
preg_match('/^spool pending => (\d+)/m', $info['out'], $m);
echo "the 128 stuck: failed + left on disk = ", ($same_counts[2] ?? 0) + ($m[1] ?? 0), ", some left waiting: ", json_encode(($m[1] ?? 0) > 0), "\n";
spool_remove_dir($dir);
?>
--EXPECT--
taken 5000, queued all 5,000 behind the stuck ones
killed: true
its spool files; token on disk: false; fabric has 0
other token: delivered 1, failed 0
fabric has 1, spool file still there: true
same token: delivered 5001
missing 0, twice 0, requests 5002
the 128 stuck: failed + left on disk = 128, some left waiting: true
