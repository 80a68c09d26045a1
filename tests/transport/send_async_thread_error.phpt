--TEST--
sendAsync: no worker thread can start (the pool's, or a message's own) gives false, counted as rejected, and nothing is sent
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
// The sanitizer reserves far more address space than a limit for a thread stack allows.
if (getenv('MIRVO_TEST_MODE') === 'asan') die('skip an address-space limit cannot be set under ASan');
// Valgrind, which also runs the child, needs address space of its own beyond the limit.
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip resource limits under valgrind');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

echo "--- no thread can start (address space exhausted): false, nothing sent\n";
$code = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
preg_match('/VmSize:\s+(\d+) kB/', file_get_contents('/proc/self/status'), $m);
// Room for small allocations, none for a thread stack.
posix_setrlimit(POSIX_RLIMIT_AS, (int) $m[1] * 1024 + 64 * 1024, -1);
var_dump($client->sendAsync('/t', 'refused'));
posix_setrlimit(POSIX_RLIMIT_AS, -1, -1);
var_dump($client->sendAsync('/t', 'accepted'));
Mirvo::flush(10.0);
echo json_encode(Mirvo::asyncStats()), "\n";
PHP;
foreach ([2, 0] as $workers) {
    echo "workers=$workers\n";
    $id = fabric_scenario([]);
    putenv("SCENARIO=$id");
    $run = transport_run_php($code, ['mirvo.async_workers' => $workers] + (extension_loaded('posix') ? [] : ['extension' => 'posix']));
    echo $run['out'], $run['err'];
    var_dump($run['exit'], array_column(fabric_requests($id), 'body'));
}
?>
--EXPECT--
--- no thread can start (address space exhausted): false, nothing sent
workers=2
bool(false)
int(0)
{"queued":0,"in_flight":0,"delivered":1,"failed":0,"rejected":1,"retried":0,"waiting":0,"reports_dropped":0}
int(0)
array(1) {
  [0]=>
  string(8) "accepted"
}
workers=0
bool(false)
int(0)
{"queued":0,"in_flight":0,"delivered":1,"failed":0,"rejected":1,"retried":0,"waiting":0,"reports_dropped":0}
int(0)
array(1) {
  [0]=>
  string(8) "accepted"
}
