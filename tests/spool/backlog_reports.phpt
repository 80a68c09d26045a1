--TEST--
Spool: messages kept on disk beyond the memory queue report like the others once loaded back: each to the callback of its own call, served by flush, none for a message queued without a callback
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

// A queue of 10 and a fabric that answers in 20 ms: of 300 calls most wait on disk. When the
// callback is set decides which messages report.
$cases = [
    'callback before the calls' => 'before',
    'callback set once all are queued' => 'after',
    'callback cleared once all are queued' => 'cleared',
];
foreach ($cases as $name => $when) {
    $dir = spool_dir();
    $slow = fabric_scenario(['delay_ms' => 20, 'keep_alive' => true]);
    putenv("SCENARIO=$slow");
    putenv("WHEN=$when");
    $run = spool_wait(spool_start_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$reports = [];
$callback = function (array $r) use (&$reports) { $reports[] = $r; };
if (getenv('WHEN') !== 'after') {
    Mirvo::onDelivery($callback);
}
$client = transport_client(getenv('SCENARIO'), 'good', 'cap-token');
$ids = [];
for ($i = 0; $i < 300; $i++) {
    $client->sendAsync("/b$i", "backlog $i");
    $ids[$client->getLastMessageId()] = rtrim(fabric_topic_url(getenv("SCENARIO")), "/") . "/b$i";
}
$on_disk = Mirvo::asyncStats()['queued'] > 10;
Mirvo::onDelivery(getenv('WHEN') === 'cleared' ? null : $callback);
$flushed = Mirvo::flush(120.0);
$by_flush = count($reports);
Mirvo::poll();
$own = 0;
foreach ($reports as $r) {
    $own += isset($ids[$r['id']]) && $ids[$r['id']] === $r['url'] && $r['delivered'];
}
echo "flush ", json_encode($flushed), ", beyond the memory queue: ", json_encode($on_disk),
    ", reports: ", count($reports), " (served by flush: $by_flush), each its own message's: ",
    json_encode($own === count($reports) && count(array_unique(array_column($reports, 'id'))) === count($reports)), "\n";
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_queue_size' => 10]), 180.0);
    echo "$name: ", $run['out'], $run['err'], "  at the fabric: ", count(spool_path_counts($slow)), "\n";
    spool_remove_dir($dir);
}

// A process that ends while its messages still wait on disk (a fabric that never answers):
// they stay there for the next process, and the exit is clean (under ASan: nothing leaked).
$stalled = stream_socket_server("tcp://127.0.0.1:0");
putenv('STALLED=https://127.0.0.1:' . parse_url('tcp://' . stream_socket_get_name($stalled, false), PHP_URL_PORT));
$dir = spool_dir();
$run = spool_wait(spool_start_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
Mirvo::onDelivery(function (array $r) { echo "report ", $r['id'], "\n"; });
$client = new Mirvo(getenv('STALLED'), null, 'cap-token');
for ($i = 0; $i < 100; $i++) {
    $client->sendAsync("/e$i", "exit $i");
}
echo "beyond the memory queue: ", json_encode(Mirvo::asyncStats()['queued'] > 10), "\n";
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_queue_size' => 10, 'mirvo.async_timeout' => 60]), 60.0);
fclose($stalled);
echo "exit with a backlog: exit ", $run['exit'], ", ", trim($run['out']), $run['err'], ", left on disk: ",
    json_encode(count(spool_files($dir)) > 0), "\n";
spool_remove_dir($dir);
?>
--EXPECT--
callback before the calls: flush true, beyond the memory queue: true, reports: 300 (served by flush: 300), each its own message's: true
  at the fabric: 300
callback set once all are queued: flush true, beyond the memory queue: true, reports: 0 (served by flush: 0), each its own message's: true
  at the fabric: 300
callback cleared once all are queued: flush true, beyond the memory queue: true, reports: 0 (served by flush: 0), each its own message's: true
  at the fabric: 300
exit with a backlog: exit 0, beyond the memory queue: true, left on disk: true
