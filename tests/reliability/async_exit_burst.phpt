--TEST--
sendAsync: 30,000 messages queued, then the script ends: the exit delivers every one, exactly once
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
// Valgrind runs the child too: 30,000 transfers would take it most of an hour.
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip too large for valgrind');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// The fabric keeps connections alive; its full record of 30,000 requests is too large to
// fetch, so only the paths are compared.
$id = fabric_scenario(['keep_alive' => true]);
putenv("SCENARIO=$id");
$run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
$refused = 0;
for ($i = 0; $i < 30000; $i++) {
    $refused += $client->sendAsync("/$i", "m$i") !== 0;
}
echo "refused $refused\n";
PHP, ['mirvo.async_queue_size' => 30000, 'mirvo.shutdown_timeout' => 120], 180.0);
var_dump($run['exit'], $run['out'], $run['err']);
// Counted as soon as the child has gone: its exit waited for every transfer.
$paths = fabric_control('GET', "/paths/$id");
$want = array_map(fn($i) => "/s/$id/$i", range(0, 29999));
var_dump(count($paths), count(array_unique($paths)), array_diff($want, $paths) === [] ? 'every one' : 'some missing');
var_dump($run['seconds'] < 120 ? 'within the bound' : $run['seconds']);
?>
--EXPECT--
int(0)
string(10) "refused 0
"
string(0) ""
int(30000)
int(30000)
string(9) "every one"
string(16) "within the bound"
