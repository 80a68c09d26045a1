--TEST--
mirvo.keepalive = Off gives one connection per message; getOnboardingURL reuses its connection too
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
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

echo "--- keep-alive on (the default) and off\n";
foreach (['(default)' => [], 'Off' => ['mirvo.keepalive' => 'Off'], '0' => ['mirvo.keepalive' => '0']] as $label => $ini) {
    $id = fabric_scenario(['keep_alive' => true]);
    $results = run_case($child, $id, 5, $ini);
    printf("%-9s statuses %s, reuse in trace %s, %d messages on %d connections\n", $label,
           implode(',', array_column($results, 0)), json_encode(array_column($results, 2)),
           fabric_count($id), transport_connection_count($id));
}

echo "--- getOnboardingURL keeps its connection to the portal\n";
$id = fabric_scenario(['keep_alive' => true, 'status' => 302, 'headers' => [['Location', 'https://signup.example/']], 'body' => '']);
$results = run_case($child, $id, 3, ['mirvo.portal_url' => fabric_topic_url($id) . 'onboard'], 'onboarding');
echo implode(',', array_column($results, 0)), ", ", fabric_count($id), " requests on ", transport_connection_count($id), " connection\n";
?>
--EXPECT--
--- keep-alive on (the default) and off
(default) statuses 200,200,200,200,200, reuse in trace [false,true,true,true,true], 5 messages on 1 connections
Off       statuses 200,200,200,200,200, reuse in trace [false,false,false,false,false], 5 messages on 5 connections
0         statuses 200,200,200,200,200, reuse in trace [false,false,false,false,false], 5 messages on 5 connections
--- getOnboardingURL keeps its connection to the portal
https://signup.example/,https://signup.example/,https://signup.example/, 3 requests on 1 connection
