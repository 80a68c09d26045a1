--TEST--
Spool: an adopted record keeps its call's terms (deadline, retry mode, CA file, time limit), waits while an attempt of its dead owner may still arrive, and is taken only as the queue has room
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$now = fn() => (int) (microtime(true) * 1000);
$adopter = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'), 'good', 'cap-token');
$client->sendAsync('/own', 'own');
fabric_wait(getenv('SCENARIO'), (int) getenv('WAIT_FOR'), 30.0);
var_dump(Mirvo::flush(30.0));
PHP;

// Terms: each record's own deadline, retry mode, CA file and time limit, whatever the
// adopter's settings say (its own CA setting is wrong here, its mode retries everything, its
// deadline is 3 s).
$dir = spool_dir();
$good = fabric_scenario();
$busy = fabric_scenario(['status' => 503]);
$slow = fabric_scenario(['delay_ms' => 12000]);
$ca = (string) ini_get('mirvo.cafile');
spool_dead_file($dir, [
    spool_frame(rtrim(fabric_topic_url($good), '/'), '/expired', 'x', 'cap-token',
                [], ['taken' => $now() - 3000, 'deadline_ms' => $now() - 1000]),
    spool_frame(rtrim(fabric_topic_url($good), '/'), '/alive', 'x', 'cap-token', [], ['deadline_ms' => $now() + 60000]),
    spool_frame(rtrim(fabric_topic_url($busy), '/'), '/once', 'x', 'cap-token', [], ['retry' => 0]),
    spool_frame(rtrim(fabric_topic_url($slow), '/'), '/limited', 'x', 'cap-token', [], ['retry' => 0, 'timeout_ms' => 3000]),
]);
putenv("SCENARIO=$good");
putenv('WAIT_FOR=1'); // its own message cannot go out: that CA file does not exist
$run = spool_wait(spool_start_php($adopter, ['mirvo.spool_dir' => $dir, 'mirvo.async_retry' => 'all',
    'mirvo.cafile' => "$dir/no-such-ca.pem", 'mirvo.async_timeout' => 30, 'mirvo.async_deadline' => 3]));
echo "terms: ", trim($run['out']), "\n";
$paths = spool_path_counts($good);
echo "  expired sent ", $paths["/s/$good/expired"] ?? 0, ", alive sent ", $paths["/s/$good/alive"] ?? 0,
    "; 503 with mode none: ", fabric_count($busy), " attempt; slow with a 3 s limit: ", fabric_count($slow), " attempt\n";
$list = spool_tool(['--dir=' . $dir, 'list']);
foreach (['expired' => 'deadline passed', 'once' => 'HTTP 503', 'limited' => 'error 28'] as $topic => $reason) {
    echo "  failed.mq /$topic: ", preg_match("~/$topic .*$reason~", $list['out']) ? $reason : 'missing', "\n";
}
spool_remove_dir($dir);

// In flight when its owner died: not sent again before that attempt's time limit.
$dir = spool_dir();
$good = fabric_scenario();
$base = rtrim(fabric_topic_url($good), '/');
$soon = $now() + 1500;
spool_dead_file($dir, [
    spool_frame($base, '/in-flight', 'x', 'cap-token', [], ['mark' => $now() + 60000]),
    spool_frame($base, '/limit-soon', 'x', 'cap-token', [], ['mark' => $soon]),
    spool_frame($base, '/never-tried', 'x', 'cap-token'),
]);
putenv("SCENARIO=$good");
putenv('WAIT_FOR=3');
$run = spool_wait(spool_start_php($adopter, ['mirvo.spool_dir' => $dir]));
$times = [];
foreach (fabric_requests($good) as $request) {
    $times[basename($request['path'])][] = $request['time'];
}
ksort($times);
echo "in flight: ", trim($run['out']), "; sent: ", implode(' ', array_map(fn($p, $t) => "$p " . count($t), array_keys($times), $times)),
    "; limit-soon not before its limit: ", json_encode(($times['limit-soon'][0] ?? 0) * 1000 >= $soon), "\n";
spool_remove_dir($dir);

// Room: 20,000 records of a dead process and an adopter whose queue holds 100.
$dir = spool_dir();
$good = fabric_scenario(['keep_alive' => true]);
$base = rtrim(fabric_topic_url($good), '/');
$frames = [];
for ($i = 0; $i < 20000; $i++) {
    $frames[] = spool_frame($base, "/d$i", str_repeat('d', 100), 'cap-token');
}
spool_dead_file($dir, $frames);
unset($frames);
putenv("SCENARIO=$good");
$run = spool_wait(spool_start_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$peak = fn() => (int) preg_replace('/.*VmHWM:\s+(\d+) kB.*/s', '$1', file_get_contents('/proc/self/status'));
$client = transport_client(getenv('SCENARIO'), 'good', 'cap-token');
$before = $peak();
$taken = (int) ($client->sendAsync('/own0', 'own') === 0);
fabric_wait(getenv('SCENARIO'), 2, 30.0); // adoption has begun
for ($i = 1; $i < 50; $i++) {
    $taken += $client->sendAsync("/own$i", 'own') === 0;
}
// flush() waits for this process's own messages; the dead file's are taken as room frees.
fabric_wait(getenv('SCENARIO'), 20050, 150.0);
var_dump(Mirvo::flush(120.0));
$s = Mirvo::asyncStats();
// A sanitizer keeps freed memory in quarantine: the peak says nothing about the module there.
$mode = (string) getenv('MIRVO_TEST_MODE');
echo "own taken $taken of 50, rejected {$s['rejected']}, delivered {$s['delivered']}; peak memory grew ",
    in_array($mode, ['asan', 'valgrind'], true) ? "less than 16 MiB (not measured under $mode)"
        : ($peak() - $before < 16384 ? 'less than 16 MiB (measured)' : 'by ' . ($peak() - $before) . ' kB'), "\n";
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_queue_size' => 100]), 180.0);
$counts = spool_path_counts($good);
echo "room: ", trim($run['out'] . $run['err']), "\n  at the fabric: ", count($counts), " messages, ",
    count(array_filter($counts, fn($n) => $n > 1)), " twice; spool files left: ", count(spool_files($dir)), "\n";
spool_remove_dir($dir);

// A file of the earlier format ("MIRVOSP1"): its records go out with the adopter's terms.
$dir = spool_dir();
$good = fabric_scenario();
spool_dead_file($dir, [spool_frame_v1(rtrim(fabric_topic_url($good), '/'), '/old', 'x', 'cap-token')], 'MIRVOSP1');
putenv("SCENARIO=$good");
putenv('WAIT_FOR=2');
$run = spool_wait(spool_start_php($adopter, ['mirvo.spool_dir' => $dir]));
echo "earlier format: ", trim($run['out']), ", sent ", json_encode(array_keys(spool_path_counts($good)) === ["/s/$good/own", "/s/$good/old"] || array_keys(spool_path_counts($good)) === ["/s/$good/old", "/s/$good/own"]), "\n";
spool_remove_dir($dir);
?>
--EXPECTF--
terms: bool(true)
  expired sent 0, alive sent 1; 503 with mode none: 1 attempt; slow with a 3 s limit: 1 attempt
  failed.mq /expired: deadline passed
  failed.mq /once: HTTP 503
  failed.mq /limited: error 28
in flight: bool(true); sent: limit-soon 1 never-tried 1 own 1; limit-soon not before its limit: true
room: bool(true)
own taken 50 of 50, rejected 0, delivered 20050; peak memory grew less than 16 MiB (%s)
  at the fabric: 20050 messages, 0 twice; spool files left: 0
earlier format: bool(true), sent true
