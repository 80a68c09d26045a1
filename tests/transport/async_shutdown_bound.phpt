--TEST--
sendAsync at process exit: a worker that outlives the 30 s shutdown wait leaves the process to end cleanly
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// The fabric holds the answer for two minutes; the exit gives up after its 30 s bound,
// keeps libcurl's global state for the worker, and the process still ends without a crash.
$id = fabric_scenario(['delay_ms' => 120000]);
putenv("SCENARIO=$id");
$run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
var_dump(transport_client(getenv('SCENARIO'))->sendAsync('/slow', 'm'));
PHP, [], 90.0);
var_dump($run['exit'], $run['out'], $run['err'], fabric_count($id));
var_dump($run['seconds'] >= 29.5 && $run['seconds'] < 45.0 ? 'about 30 s' : $run['seconds']);
?>
--EXPECT--
int(0)
string(7) "int(0)
"
string(0) ""
int(1)
string(10) "about 30 s"
