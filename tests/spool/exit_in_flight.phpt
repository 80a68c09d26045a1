--TEST--
Spool: a process that ends with messages in flight waits a little for their answers: a fabric answering in 0.7 s has each message once and the file goes; a stalled one leaves them in the spool without holding the exit for long
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$cases = [
    // Answered after the script's end but within the exit's wait.
    'answers in 0.7 s' => ['delay_ms' => 700],
    // Never within the wait: what is in flight stays pending on disk for the next process.
    'stalled' => ['delay_ms' => 60000],
];
foreach ($cases as $name => $plan) {
    $dir = spool_dir();
    $id = fabric_scenario($plan + ['keep_alive' => true]);
    putenv("SCENARIO=$id");
    $started = microtime(true);
    $run = spool_wait(spool_start_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'), 'good', 'exit-token');
for ($i = 0; $i < 10; $i++) {
    $client->sendAsync("/m$i", "m$i");
}
fabric_wait(getenv('SCENARIO'), 10, 30.0); // all in flight; the script ends here
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_timeout' => 120]), 180.0);
    $seconds = microtime(true) - $started;
    $info = spool_wait(spool_start_php('<?php (new ReflectionExtension("mirvo"))->info();', ['mirvo.spool_dir' => $dir]));
    preg_match('/^spool pending => (\d+)/m', $info['out'], $m);
    $counts = spool_path_counts($id);
    // Without a spool the exit would wait for mirvo.shutdown_timeout (30 s).
    printf("%s: exit %d%s; fabric has %d, each once: %s; pending on disk %s; the exit took less than 15 s: %s\n",
        $name, $run['exit'], trim($run['err']), count($counts), json_encode(max($counts ?: [0]) === 1),
        $m[1] ?? '?', json_encode($seconds < 15));
    spool_remove_dir($dir);
}
?>
--EXPECT--
answers in 0.7 s: exit 0; fabric has 10, each once: true; pending on disk 0; the exit took less than 15 s: true
stalled: exit 0; fabric has 10, each once: true; pending on disk 10; the exit took less than 15 s: true
