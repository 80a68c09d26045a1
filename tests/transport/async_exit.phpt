--TEST--
sendAsync at process exit: a CLI script that queues 300 messages and ends at once loses none, prints no answer, and waits for slow answers
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

$child = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
for ($i = 0; $i < (int) getenv('MESSAGES'); $i++) {
    if ($client->sendAsync("/m$i", sprintf('%03d:', $i) . str_repeat(chr(97 + $i % 26), 100 + $i * 13)) !== 0) {
        echo "refused $i\n";
    }
}
echo "queued\n";
PHP;

// The answers come late, so most workers are still in flight when the script ends; their
// bodies must go nowhere.
$id = fabric_scenario(['delay_ms' => 200, 'body' => 'ANSWER THAT MUST NOT BE PRINTED']);
putenv("SCENARIO=$id");
putenv('MESSAGES=300');
$run = transport_run_php($child);
// Counted as soon as the child has gone: its exit waited for every worker.
$count = fabric_count($id);
var_dump($run['exit'], $run['out'], $run['err'], $count);
$bad = 0;
foreach (fabric_requests($id) as $request) {
    $i = (int) substr($request['path'], strlen("/s/$id/m"));
    $bad += $request['body'] !== sprintf('%03d:', $i) . str_repeat(chr(97 + $i % 26), 100 + $i * 13);
}
$paths = array_unique(array_column(fabric_requests($id), 'path'));
var_dump($bad, count($paths));

// One answer that takes 1.5 s: the exit waits for it.
$id = fabric_scenario(['delay_ms' => 1500]);
putenv("SCENARIO=$id");
putenv('MESSAGES=1');
$run = transport_run_php($child);
var_dump($run['exit'], $run['out'], $run['seconds'] >= 1.4, fabric_count($id));
?>
--EXPECT--
int(0)
string(7) "queued
"
string(0) ""
int(300)
int(0)
int(300)
int(0)
string(7) "queued
"
bool(true)
int(1)
