--TEST--
Spool: root looking at a pool's directory that belongs to another user: php --ri shows its counts and totals, mirvo-failed lists its pending messages, and nothing there is written, adopted or taken
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
if (trim((string) shell_exec('id -u')) !== '0') die('skip needs root (to give the directory to another user)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$dir = spool_dir();
$id = fabric_scenario();
putenv("SCENARIO=$id");
putenv('CLOSED=' . fabric_base('closed'));
// The pool's traffic, written by the owner: two delivered, one left pending at exit.
$run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'), 'good', 'shared-token');
$client->sendAsync('/one', 'one');
$client->sendAsync('/two', 'two');
Mirvo::flush(20.0);
(new Mirvo(getenv('CLOSED'), null, 'shared-token'))->sendAsync('/stuck', 'stuck');
PHP, ['mirvo.spool_dir' => $dir]);
echo $run['out'], $run['err'];
// Now the directory and its files are another user's (nobody), as www-data's are for root.
chown($dir, 65534);
foreach (glob("$dir/*") as $file) {
    chown($file, 65534);
}
$snapshot = function () use ($dir): array {
    clearstatcache();
    $out = [];
    foreach (array_filter(glob("$dir/{,.}*", GLOB_BRACE), 'is_file') as $file) {
        $s = stat($file);
        $out[basename($file)] = [$s['size'], $s['mtime'], $s['uid'], hash_file('sha256', $file)];
    }
    return $out;
};
$before = $snapshot();

foreach (['php --ri' => null, 'sendAsync, then php --ri' => 'send'] as $label => $send) {
    putenv('SEND=' . ($send ?? ''));
    $r = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
if (getenv('SEND')) {
    // Same token: a process that adopted would take the stuck message.
    $client = transport_client(getenv('SCENARIO'), 'good', 'shared-token');
    var_dump($client->sendAsync('/three', 'three'), Mirvo::flush(10.0));
}
ob_start();
(new ReflectionExtension('mirvo'))->info();
preg_match_all('/^((?:spool|async) [a-z ()]+) => (.*)$/m', ob_get_clean(), $m);
foreach (array_combine($m[1], $m[2]) as $name => $value) {
    if (str_starts_with($name, 'spool') || str_contains($name, 'all processes')) {
        echo "$name => $value\n";
    }
}
PHP, ['mirvo.spool_dir' => $dir]);
    echo "--- $label\n", str_replace($dir, 'DIR', $r['err'] . $r['out']);
}
$pending = spool_tool(["--dir=$dir", 'pending']);
echo "--- mirvo-failed pending (exit {$pending['exit']})\n", preg_replace('/^\S+  \S+ \S+  /m', 'ID  TAKEN  ', $pending['out']), $pending['err'];
echo "--- the directory untouched: ", json_encode($snapshot() === $before), "; fabric has ", fabric_count($id), "\n";
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECTF--
--- php --ri
spool directory => DIR (read only: it belongs to another user)
spool files => 1
spool pending => 1
spool failed => 0
spool damaged records => 0
spool adopted (this process) => 0
async delivered (all processes) => 2
async failed (all processes) => 0
async retried (all processes) => 0
--- sendAsync, then php --ri
Warning: Mirvo::sendAsync(): the spool directory "DIR" belongs to another user; messages are not spooled in %s on line %d
int(0)
bool(true)
spool directory => DIR (read only: it belongs to another user)
spool files => 1
spool pending => 1
spool failed => 0
spool damaged records => 0
spool adopted (this process) => 0
async delivered (all processes) => 2
async failed (all processes) => 0
async retried (all processes) => 0
--- mirvo-failed pending (exit 0)
MESSAGE ID                            TAKEN                        BYTES      PID  TOPIC
ID  TAKEN         5  %s  /stuck
1 pending message(s)
--- the directory untouched: true; fabric has 3
