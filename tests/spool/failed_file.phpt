--TEST--
Spool: a final failure is never sent again, also when failed.mq cannot be written (kept marked failed, one line in the log); failed.mq is opened again after rotation or removal
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$info = function (string $dir): string {
    $run = spool_wait(spool_start_php('<?php (new ReflectionExtension("mirvo"))->info();', ['mirvo.spool_dir' => $dir]));
    preg_match_all('/^spool (pending|failed) => (\d+)/m', $run['out'], $m);
    return json_encode(array_combine($m[1], $m[2]));
};

// failed.mq that cannot be written: the refused message must stay final.
$elsewhere = sys_get_temp_dir() . '/mirvo-elsewhere-' . bin2hex(random_bytes(4));
file_put_contents($elsewhere, '');
$cases = [
    'a directory' => fn(string $dir) => mkdir("$dir/failed.mq"),
    'a link to a file elsewhere' => fn(string $dir) => symlink($elsewhere, "$dir/failed.mq"),
];
foreach ($cases as $name => $make) {
    $dir = spool_dir();
    $make($dir);
    $log = "$dir.log";
    $refusing = fabric_scenario(['status' => 400]);
    $good = fabric_scenario();
    putenv("REFUSING=$refusing");
    putenv("GOOD=$good");
    $first = spool_wait(spool_start_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
transport_client(getenv('REFUSING'))->sendAsync('/refused', 'final');
var_dump(Mirvo::flush(20.0));
transport_client(getenv('REFUSING'))->sendAsync('/refused', 'final too');
var_dump(Mirvo::flush(20.0));
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_retry' => 'none', 'error_log' => $log]));
    // The next process adopts what the first left: nothing of it may go out again.
    $second = spool_wait(spool_start_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
transport_client(getenv('GOOD'))->sendAsync('/own', 'own');
var_dump(Mirvo::flush(20.0));
PHP, ['mirvo.spool_dir' => $dir, 'error_log' => $log]));
    $lines = file_exists($log) ? file($log) : [];
    $list = spool_tool(['--dir=' . $dir, 'list']);
    echo "$name: ", trim($first['out'] . $second['out'] . $first['err'] . $second['err']), "\n",
        "  the fabric saw the refused message ", fabric_count($refusing), " times; own delivered ", fabric_count($good), "\n",
        "  log lines ", count($lines), ': ', preg_replace('/^\[[^]]*\] |\(.*?\)|\/\S+\/failed\.mq/', '', $lines[0] ?? ''),
        "  php --ri: ", $info($dir), "\n",
        "  tool: ", preg_match_all('/^\S+ .* \/refused .* kept in the spool/m', $list['out']), " listed (exit {$list['exit']})\n",
        "  elsewhere: ", filesize($elsewhere), " bytes\n";
    @unlink("$dir/failed.mq");
    @rmdir("$dir/failed.mq");
    @unlink($log);
    spool_remove_dir($dir);
}
unlink($elsewhere);

// Rotated away (logrotate's create mode), then removed, while the process runs.
$dir = spool_dir();
$refusing = fabric_scenario(['status' => 400]);
putenv("REFUSING=$refusing");
putenv("DIR=$dir");
$run = spool_wait(spool_start_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$dir = getenv('DIR');
$client = transport_client(getenv('REFUSING'));
$frames = fn(string $path) => file_exists($path) ? substr_count(file_get_contents($path), 'MVRF') : 'none';
$client->sendAsync('/one', 'one');
Mirvo::flush(20.0);
rename("$dir/failed.mq", "$dir/failed.mq.1");
$client->sendAsync('/two', 'two');
Mirvo::flush(20.0);
echo "after rotation: failed.mq ", $frames("$dir/failed.mq"), ", failed.mq.1 ", $frames("$dir/failed.mq.1"), "\n";
unlink("$dir/failed.mq");
$client->sendAsync('/three', 'three');
Mirvo::flush(20.0);
echo "after removal: failed.mq ", $frames("$dir/failed.mq"), "; failed ", Mirvo::asyncStats()['failed'], "\n";
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_retry' => 'none']));
echo $run['out'], $run['err'], "php --ri: ", $info($dir), "\n";
@unlink("$dir/failed.mq.1");
spool_remove_dir($dir);
?>
--EXPECT--
a directory: bool(true)
bool(true)
bool(true)
  the fabric saw the refused message 2 times; own delivered 1
  log lines 1: mirvo: the failed-messages file  cannot be written ; messages that failed for good stay in the spool files, marked failed 
  php --ri: {"pending":"0","failed":"2"}
  tool: 2 listed (exit 0)
  elsewhere: 0 bytes
a link to a file elsewhere: bool(true)
bool(true)
bool(true)
  the fabric saw the refused message 2 times; own delivered 1
  log lines 1: mirvo: the failed-messages file  cannot be written ; messages that failed for good stay in the spool files, marked failed 
  php --ri: {"pending":"0","failed":"2"}
  tool: 2 listed (exit 0)
  elsewhere: 0 bytes
after rotation: failed.mq 1, failed.mq.1 1
after removal: failed.mq 1; failed 3
php --ri: {"pending":"0","failed":"1"}
