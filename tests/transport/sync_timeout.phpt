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

echo "--- mirvo.timeout: the default waits out an answer after 2 s; a limit of 3 s ends one that takes 30 s\n";
// The limit leaves a busy machine seconds to deliver the request first (it is recorded).
foreach (['(default)' => [[], 2000], '3' => [['mirvo.timeout' => '3'], 30000]] as $label => [$ini, $delay_ms]) {
    $id = fabric_scenario(['delay_ms' => $delay_ms]);
    [[$status, $seconds]] = run_case($child, $id, 1, $ini);
    $limit = (float) ($ini['mirvo.timeout'] ?? 0);
    printf("%-9s status %d %s, recorded %d\n", $label, $status, $limit
        ? ($seconds >= $limit - 0.05 && $seconds < $limit + 10 ? 'at the limit' : "after $seconds s")
        : ($seconds >= 2 ? 'after the answer' : "after $seconds s"), fabric_count($id));
}

?>
--EXPECT--
--- mirvo.timeout: the default waits out an answer after 2 s; a limit of 3 s ends one that takes 30 s
(default) status 200 after the answer, recorded 1
3         status 0 at the limit, recorded 1
