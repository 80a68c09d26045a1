--TEST--
sendAsync at process exit: when mirvo.shutdown_timeout runs out with thousands of messages left, the process still ends with status 0 and no error, in both delivery modes
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
// Valgrind runs every child too: thousands of handshakes each would take it an hour.
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip too large for valgrind');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// The fabric answers in 20 ms, far slower than the script queues: when the bound runs out
// most messages are still queued (pool) or in flight (a thread per message, most of them in
// their handshake, which is where OpenSSL's exit handlers used to free locks under them).
// Without keep-alive every message needs a handshake of its own. Each case runs several
// times, one after the other (the fabric serves the other tests meanwhile); a run that ends
// by a signal (exit -1) or with anything on stderr is reported.
$child = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
$accepted = 0;
for ($i = 0; $i < (int) getenv('MESSAGES'); $i++) {
    $accepted += $client->sendAsync("/m$i", "message $i") === 0;
}
echo "$accepted\n";
PHP;
$runs = 3;
foreach ([2, 0] as $workers) {
    // A thread each, all handshaking at once against the fabric the other tests share: 500
    // are enough to have most of them in their handshake when the bound runs out.
    $messages = $workers > 0 ? 2000 : 500;
    foreach ([false, true] as $keep_alive) {
        foreach (['0', '0.3', '2'] as $bound) {
            $problems = [];
            for ($r = 0; $r < $runs; $r++) {
                $id = fabric_scenario(['delay_ms' => 20, 'keep_alive' => $keep_alive]);
                putenv("SCENARIO=$id");
                putenv("MESSAGES=$messages");
                $run = transport_run_php($child, ['mirvo.async_workers' => $workers, 'mirvo.shutdown_timeout' => $bound],
                    60.0);
                $accepted = (int) trim($run['out']);
                // Delivery is as far as the bound let it go: never a message twice, none that
                // was refused.
                $paths = fabric_control('GET', "/paths/$id");
                if ($run['exit'] !== 0 || $run['err'] !== '') {
                    $problems[] = "exit {$run['exit']}: " . trim(substr($run['err'], 0, 300));
                } elseif ($accepted < 1 || count($paths) > $accepted || count(array_unique($paths)) !== count($paths)) {
                    $problems[] = "accepted $accepted, fabric " . count($paths) . ' (' . count(array_unique($paths)) . ' distinct)';
                }
            }
            printf("workers=%d, keep-alive %s, bound %s s: %s\n", $workers, $keep_alive ? 'on' : 'off', $bound,
                $problems ? implode('; ', $problems) : "$runs runs exit 0");
        }
    }
}
?>
--EXPECT--
workers=2, keep-alive off, bound 0 s: 3 runs exit 0
workers=2, keep-alive off, bound 0.3 s: 3 runs exit 0
workers=2, keep-alive off, bound 2 s: 3 runs exit 0
workers=2, keep-alive on, bound 0 s: 3 runs exit 0
workers=2, keep-alive on, bound 0.3 s: 3 runs exit 0
workers=2, keep-alive on, bound 2 s: 3 runs exit 0
workers=0, keep-alive off, bound 0 s: 3 runs exit 0
workers=0, keep-alive off, bound 0.3 s: 3 runs exit 0
workers=0, keep-alive off, bound 2 s: 3 runs exit 0
workers=0, keep-alive on, bound 0 s: 3 runs exit 0
workers=0, keep-alive on, bound 0.3 s: 3 runs exit 0
workers=0, keep-alive on, bound 2 s: 3 runs exit 0
