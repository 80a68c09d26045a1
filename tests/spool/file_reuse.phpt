--TEST--
Spool: a process's file is cut back once every record in it is done and it has grown past 1 MiB, and removed at exit
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$dir = spool_dir();
$id = fabric_scenario(['keep_alive' => true]);
putenv("SCENARIO=$id");
putenv("SPOOL_DIR=$dir");
$run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
$size = function () {
    clearstatcache();
    $files = glob(getenv('SPOOL_DIR') . '/spool-*.mq');
    return count($files) === 1 ? filesize($files[0]) : 'files: ' . count($files);
};
// 6,000 records of about 400 bytes: 2.4 MB while they are pending.
for ($i = 0; $i < 6000; $i++) {
    $client->sendAsync("/a$i", str_repeat('x', 300));
}
$while_pending = $size();
Mirvo::flush(30.0);
// flush returns only once the last records are marked done in the spool: the cut is made.
$after_flush = $size();
$client->sendAsync('/one', 'one');
$pending_one = $size();
Mirvo::flush(10.0);
// Below the threshold a finished file stays as it is until exit.
echo json_encode(['while pending > 2 MB' => $while_pending > 2000000, 'after flush' => $after_flush,
    'one more pending' => $pending_one, 'one more done' => $size()]), "\n";
PHP, ['mirvo.spool_dir' => $dir]);
echo $run['out'], $run['err'], "left after exit: ", count(array_diff(glob("$dir/*"), ["$dir/totals"])), "; fabric ", fabric_count($id), "\n";
spool_remove_dir($dir);
?>
--EXPECTF--
{"while pending > 2 MB":true,"after flush":8,"one more pending":%d,"one more done":%d}
left after exit: 0; fabric 6001
