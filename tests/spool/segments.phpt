--TEST--
Spool: bounded segments go once their records are done while others stay in flight; a full queue leaves messages on disk until there is room; the total bound refuses with one warning and writes nothing for a refused call
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

// A message that never gets an answer stays pending the whole run; 30,000 others are
// delivered meanwhile.
$stalled = stream_socket_server("tcp://127.0.0.1:0");
putenv('STALLED=https://127.0.0.1:' . parse_url('tcp://' . stream_socket_get_name($stalled, false), PHP_URL_PORT));
$dir = spool_dir();
$good = fabric_scenario(['keep_alive' => true]);
putenv("SCENARIO=$good");
putenv("DIR=$dir");
$run = spool_wait(spool_start_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$bytes = function () {
    clearstatcache();
    return array_sum(array_map('filesize', glob(getenv('DIR') . '/spool-*.mq')));
};
(new Mirvo(getenv('STALLED'), null, 'cap-token'))->sendAsync('/stuck', 'stuck');
$client = transport_client(getenv('SCENARIO'), 'good', 'cap-token');
$body = str_repeat('s', 600);
$most = 0;
for ($i = 0; $i < 30000; $i++) {
    $client->sendAsync("/m$i", $body);
    if ($i % 1000 === 999) {
        fabric_wait(getenv('SCENARIO'), $i + 1, 30.0);
        $most = max($most, $bytes());
    }
}
echo "30,000 delivered: ", json_encode(fabric_wait(getenv('SCENARIO'), 30000, 30.0) === 30000),
    "; spool files at most ", $most < (13 << 20) ? 'three segments' : round($most / 1048576, 1) . ' MiB', "\n";
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_timeout' => 60]), 180.0);
fclose($stalled);
echo "segments: ", $run['out'], $run['err'];
spool_remove_dir($dir);

// A queue of 10 and a fabric that answers in 50 ms: 2,000 calls are all taken, the rest wait on disk.
$dir = spool_dir();
$slow = fabric_scenario(['delay_ms' => 50, 'keep_alive' => true]);
putenv("SCENARIO=$slow");
$run = spool_wait(spool_start_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'), 'good', 'cap-token');
$taken = 0;
for ($i = 0; $i < 2000; $i++) {
    $taken += $client->sendAsync("/b$i", "backlog $i") === 0;
}
$queued = Mirvo::asyncStats()['queued'];
var_dump(Mirvo::flush(120.0));
$s = Mirvo::asyncStats();
echo "taken $taken, queued beyond the memory queue: ", json_encode($queued > 10), ", delivered {$s['delivered']}, rejected {$s['rejected']}\n";
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_queue_size' => 10]), 180.0);
$counts = spool_path_counts($slow);
echo "backlog: ", $run['out'], $run['err'], "  at the fabric: ", count($counts), " messages, ",
    count(array_filter($counts, fn($n) => $n > 1)), " twice; files left: ", count(spool_files($dir)), "\n";
spool_remove_dir($dir);

// A bound of 1 MiB, a fabric that never answers: refused calls warn once each and write nothing.
$stalled = stream_socket_server("tcp://127.0.0.1:0");
putenv('STALLED=https://127.0.0.1:' . parse_url('tcp://' . stream_socket_get_name($stalled, false), PHP_URL_PORT));
$dir = spool_dir();
putenv("DIR=$dir");
$run = spool_wait(spool_start_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$warnings = [];
set_error_handler(function (int $no, string $text) use (&$warnings) { $warnings[$text] = ($warnings[$text] ?? 0) + 1; return true; });
$client = new Mirvo(getenv('STALLED'), null, 'cap-token');
$taken = 0;
for ($i = 0; $i < 20000; $i++) {
    $taken += $client->sendAsync("/f$i", str_repeat('f', 200)) === 0;
}
$bytes = array_sum(array_map('filesize', glob(getenv('DIR') . '/spool-*.mq')));
$s = Mirvo::asyncStats();
echo "taken some: ", json_encode($taken > 1000 && $taken < 20000), ", refused ", 20000 - $taken === $s['rejected'] ? 'all counted' : $s['rejected'],
    ", spool bytes within the bound: ", json_encode($bytes <= 1 << 20), "\n";
foreach ($warnings as $text => $n) {
    echo "  ", $n === 20000 - $taken ? 'one per refusal' : $n, ": ", preg_replace('/^Mirvo::sendAsync\(\): /', '', $text), "\n";
}
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.spool_max_mb' => 1, 'mirvo.async_queue_size' => 10, 'mirvo.async_timeout' => 60]));
fclose($stalled);
echo "bound: ", $run['out'], $run['err'];
spool_remove_dir($dir);

// A dead process's file whose records are all done goes with the next process's first look.
$dir = spool_dir();
$good = fabric_scenario();
$frame = spool_frame(rtrim(fabric_topic_url($good), '/'), '/done', 'x', 'cap-token');
$dead = spool_dead_file($dir, [substr_replace($frame, 'D', 12, 1)]);
putenv("SCENARIO=$good");
$run = spool_wait(spool_start_php('<?php require getenv("TRANSPORT_INC");
transport_client(getenv("SCENARIO"), "good", "other-token")->sendAsync("/own", "own"); var_dump(Mirvo::flush(20.0));',
    ['mirvo.spool_dir' => $dir]));
echo "all done: ", trim($run['out']), ", the dead file is gone: ", json_encode(!file_exists($dead)), ", sent ", fabric_count($good), "\n";
spool_remove_dir($dir);
?>
--EXPECT--
segments: 30,000 delivered: true; spool files at most three segments
backlog: bool(true)
taken 2000, queued beyond the memory queue: true, delivered 2000, rejected 0
  at the fabric: 2000 messages, 0 twice; files left: 0
bound: taken some: true, refused all counted, spool bytes within the bound: true
  one per refusal: the spool is full (mirvo.spool_max_mb); nothing was sent
all done: bool(true), the dead file is gone: true, sent 1
