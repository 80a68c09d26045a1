--TEST--
Signals sent to the process reach the script's handlers while worker threads exist (also a second one that comes while the first handler runs), and during getOnboardingURL
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
if (!function_exists('proc_open')) die('skip needs proc_open');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// PHP blocks every signal on its thread while a handler runs. SIGINT comes 50 ms after
// SIGTERM, during the SIGTERM handler: the kernel then hands it to any thread that does not
// block it. Both handlers must run, on the script's thread, and the script must end as usual.
$child = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
pcntl_async_signals(true);
$ran = [];
pcntl_signal(SIGTERM, function () use (&$ran) { $ran[] = 'TERM'; usleep(300000); });
pcntl_signal(SIGINT, function () use (&$ran) { $ran[] = 'INT'; });
$client = transport_client(getenv('SCENARIO'));
for ($i = 0; $i < 4; $i++) {
    $client->sendAsync("/m$i", 'm'); // the fabric holds the answers: the threads are busy
}
usleep(100000);
echo "ready\n";
for ($waited = 0; count($ran) < 2 && $waited < 3000; $waited++) {
    usleep(10000);
}
sort($ran); // two signals pending at once are taken lowest number first
echo implode(' ', $ran), "\n";
PHP;
$file = tempnam(sys_get_temp_dir(), 'mirvo-signals-');
file_put_contents($file, $child);
foreach ([2, 0] as $workers) {
    $id = fabric_scenario(['delay_ms' => 5000]);
    $command = [getenv('MIRVO_PHP') ?: PHP_BINARY, '-n', '-d', 'extension=' . getenv('MIRVO_MODULE'),
                '-d', 'display_errors=stderr', '-d', 'mirvo.cafile=' . ini_get('mirvo.cafile'),
                '-d', "mirvo.async_workers=$workers", '-d', 'mirvo.shutdown_timeout=0', $file];
    $env = getenv() + ['TRANSPORT_INC' => __DIR__ . '/../transport.inc', 'SCENARIO' => $id];
    $process = proc_open($command, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
    $ready = fgets($pipes[1]);
    proc_terminate($process, 15);
    usleep(50000);
    proc_terminate($process, 2);
    $out = stream_get_contents($pipes[1]);
    $err = stream_get_contents($pipes[2]);
    fclose($pipes[1]);
    fclose($pipes[2]);
    $status = proc_close($process);
    printf("workers=%d: %s, handlers ran: %s, exit %d%s\n", $workers, trim((string) $ready), trim($out), $status,
        $err === '' ? '' : ", stderr: $err");
}

// libcurl, unless told not to, sets SIGPIPE to "ignore" for the whole process while a
// transfer runs; the portal answers after a second, and SIGPIPE comes 0.3 s into the call.
$child = <<<'PHP'
<?php
pcntl_async_signals(true);
$ran = [];
pcntl_signal(SIGPIPE, function () use (&$ran) { $ran[] = 'PIPE'; });
echo "ready\n";
$target = (new Mirvo())->getOnboardingURL('acme', 'https://agreement.example/');
for ($waited = 0; count($ran) < 1 && $waited < 100; $waited++) {
    usleep(10000);
}
echo var_export($target, true), ' ', implode(' ', $ran), "\n";
PHP;
file_put_contents($file, $child);
$id = fabric_scenario(['delay_ms' => 1000, 'status' => 302, 'headers' => [['Location', 'https://signup.example/']]]);
$command = [getenv('MIRVO_PHP') ?: PHP_BINARY, '-n', '-d', 'extension=' . getenv('MIRVO_MODULE'),
            '-d', 'display_errors=stderr', '-d', 'mirvo.cafile=' . ini_get('mirvo.cafile'),
            '-d', 'mirvo.portal_url=' . fabric_topic_url($id) . 'portal', $file];
$process = proc_open($command, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
$ready = fgets($pipes[1]);
usleep(300000);
proc_terminate($process, 13);
$out = stream_get_contents($pipes[1]);
$err = stream_get_contents($pipes[2]);
fclose($pipes[1]);
fclose($pipes[2]);
printf("getOnboardingURL: %s, result and handlers: %s, exit %d%s\n", trim((string) $ready), trim($out),
    proc_close($process), $err === '' ? '' : ", stderr: $err");
unlink($file);
?>
--EXPECT--
workers=2: ready, handlers ran: INT TERM, exit 0
workers=0: ready, handlers ran: INT TERM, exit 0
getOnboardingURL: ready, result and handlers: 'https://signup.example/' PIPE, exit 0
