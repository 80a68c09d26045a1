--TEST--
sendAsync: 0 at once, the same request as send on a worker thread, the client untouched
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--INI--
; one attempt: what is checked here is each attempt (and exit does not wait out retries)
mirvo.async_retry=none
--FILE--
<?php
require __DIR__ . '/../transport.inc';

echo "--- the worker's request is the one send makes\n";
$sync = fabric_scenario([]);
// The answer takes 3 s: a call that waited for it could not return within 2 s.
$async = fabric_scenario(['delay_ms' => 3000, 'body' => 'async answer']);
$headers = ['X-A' => '1', 'X-MV-SCHEMA-VERSION' => '9'];
$body = "body\0with\0nul";
transport_client($sync)->send('/same', $body, null, $headers);
$client = transport_client($async);
$started = microtime(true);
var_dump($client->sendAsync('/same', $body, '', $headers));
var_dump(microtime(true) - $started < 2.0, fabric_wait($async, 1));
[$a, $b] = [transport_only_request($sync), transport_only_request($async)];
// The worker adds one line: the message's id.
$key = "Idempotency-Key: \"{$client->getLastMessageId()}\"\r\n";
var_dump(substr_count($b['head'], $key) === 1 && str_replace($sync, $async, $a['head']) === str_replace($key, '', $b['head']),
         $b['body'] === $body);

echo "--- nothing of the outcome reaches the client or the script\n";
var_dump($client->getLastResponse(), $client->getLastResponseInfo(), $client->getDebugOutput());
$unreached = new Mirvo(fabric_base('closed'));
var_dump($unreached->sendAsync('/t', 'm'), $unreached->getLastResponseInfo());

echo "--- many at once, each body intact\n";
$id = fabric_scenario(['delay_ms' => 50]);
$client = transport_client($id);
if (getenv('MIRVO_TEST_MODE') === 'valgrind') {
    // 200 transfers at once under valgrind outlast an attempt's default time limit, and an
    // attempt that ends early is not retried here.
    $client->__timeout = 120.0;
}
$sent = [];
for ($i = 0; $i < 200; $i++) {
    $sent[] = $message = "message $i " . str_repeat(chr(65 + $i % 26), $i * 37);
    if ($client->sendAsync("/m$i", $message) !== 0) {
        echo "send $i refused\n";
    }
}
// The wait ends as soon as all 200 are in.
var_dump(fabric_wait($id, 200, getenv('MIRVO_TEST_MODE') === 'valgrind' ? 180.0 : 30.0));
$got = array_column(fabric_requests($id), 'body');
sort($got);
sort($sent);
var_dump($got === $sent);

echo "--- queued messages keep their client's header lines after the client is gone\n";
// Clients share their header lines with their queued messages: each message must go out with
// its own client's token and its own key, also when that client was destroyed meanwhile.
$slow = fabric_scenario(['delay_ms' => 200]);
$expected = [];
foreach (['token-one', 'token-two', 'token-one'] as $n => $token) {
    $client = transport_client($slow, 'good', $token);
    for ($i = 0; $i < 10; $i++) {
        $client->sendAsync("/k$n-$i", "k$n-$i");
        $expected["k$n-$i"] = [$token, "\"{$client->getLastMessageId()}\""];
    }
    unset($client);
}
var_dump(fabric_wait($slow, 30, 30.0));
$got = [];
foreach (fabric_requests($slow) as $r) {
    $got[$r['body']] = [implode(',', fabric_header_values($r, 'Authorization')),
                        implode(',', fabric_header_values($r, 'Idempotency-Key'))];
}
ksort($got);
ksort($expected);
var_dump($got === $expected);

?>
--EXPECT--
--- the worker's request is the one send makes
int(0)
bool(true)
int(1)
bool(true)
bool(true)
--- nothing of the outcome reaches the client or the script
NULL
bool(false)
NULL
int(0)
bool(false)
--- many at once, each body intact
int(200)
bool(true)
--- queued messages keep their client's header lines after the client is gone
int(30)
bool(true)
