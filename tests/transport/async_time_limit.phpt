--TEST--
sendAsync: an mirvo.async_timeout below 1 ms is a limit of 1 ms, not none
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// The fabric answers after 20 s; with any limit the message fails long before (seconds of
// margin for a busy machine).
$child = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
transport_client(getenv('SCENARIO'))->sendAsync('/t', 'm');
$started = microtime(true);
$flushed = Mirvo::flush(30.0);
$took = microtime(true) - $started;
$stats = Mirvo::asyncStats();
echo json_encode([$flushed, $took < 8.0 ? 'within 8 s' : $took, $stats['delivered'], $stats['failed']]), "\n";
PHP;
foreach ([2, 0] as $workers) {
    foreach (['0.0004', '0.001'] as $limit) {
        putenv('SCENARIO=' . fabric_scenario(['delay_ms' => 20000]));
        // One attempt: a limit that ends the handshake would otherwise be retried to the deadline.
        $run = transport_run_php($child, ['mirvo.async_workers' => $workers, 'mirvo.async_timeout' => $limit,
                                          'mirvo.shutdown_timeout' => 0, 'mirvo.async_retry' => 'none']);
        echo "workers=$workers, async_timeout=$limit: ", trim($run['out']), $run['err'], "\n";
    }
}
?>
--EXPECT--
workers=2, async_timeout=0.0004: [true,"within 8 s",0,1]
workers=2, async_timeout=0.001: [true,"within 8 s",0,1]
workers=0, async_timeout=0.0004: [true,"within 8 s",0,1]
workers=0, async_timeout=0.001: [true,"within 8 s",0,1]
