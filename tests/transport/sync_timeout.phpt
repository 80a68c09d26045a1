--TEST--
mirvo.timeout limits a synchronous transfer as a whole; without it libcurl waits for a slow answer
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip timing-bound');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// Each case runs in a php of its own: the settings are read once, at start-up.
$child = <<<'PHP'
<?php
require getenv('TRANSPORT_INC');
[$id, $n, $path] = [getenv('CASE_ID'), (int) getenv('CASE_N'), getenv('CASE_PATH')];
$client = transport_client($id);
$client->__debug = true;
$out = [];
for ($i = 0; $i < $n; $i++) {
    $started = microtime(true);
    $status = $path === 'onboarding' ? $client->getOnboardingURL("cap$i", 'https://agreement.example/')
                                     : $client->send('/k', "message $i");
    $out[] = [$status, round(microtime(true) - $started, 1), str_contains((string) $client->getDebugOutput(), 'Re-using')];
}
echo json_encode($out);
PHP;

function run_case(string $child, string $id, int $n, array $ini, string $path = 'send'): array
{
    putenv("CASE_ID=$id");
    putenv("CASE_N=$n");
    putenv("CASE_PATH=$path");
    $run = transport_run_php($child, $ini);
    if ($run['exit'] !== 0 || $run['err'] !== '') {
        echo "exit {$run['exit']}: {$run['err']}\n";
    }
    return json_decode($run['out'], true) ?? [];
}

echo "--- mirvo.timeout against a fabric that answers after 2 s\n";
foreach (['(default)' => [], '0.5' => ['mirvo.timeout' => '0.5']] as $label => $ini) {
    $id = fabric_scenario(['delay_ms' => 2000]);
    [[$status, $seconds]] = run_case($child, $id, 1, $ini);
    printf("%-9s status %d after %s s, recorded %d\n", $label, $status,
           $seconds >= 2 ? 'at least 2' : ($seconds < 1.5 ? 'less than 1.5' : $seconds), fabric_count($id));
}

?>
--EXPECT--
--- mirvo.timeout against a fabric that answers after 2 s
(default) status 200 after at least 2 s, recorded 1
0.5       status 0 after less than 1.5 s, recorded 1
