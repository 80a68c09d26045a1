--TEST--
Time limits: mirvo.timeout (finite by default) and mirvo.connect_timeout within it for send and getOnboardingURL, mirvo.async_timeout per sendAsync attempt, and a client's __timeout over either; an invalid __timeout warns and the setting applies
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip timing-bound');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// Each case runs in a php of its own (the settings are read at start-up) against a fabric
// that answers after 10 s: a limit of 3 s gives up well before the answer, and still leaves a
// busy machine seconds to deliver the request (it is recorded). The cases run side by side.
$child = <<<'PHP'
<?php
require getenv('TRANSPORT_INC');
[$id, $path, $timeout] = [getenv('CASE_ID'), getenv('CASE_PATH'), getenv('CASE_TIMEOUT')];
$client = getenv('CASE_URL') ? new Mirvo(getenv('CASE_URL')) : transport_client($id);
$client->__timeout = match ($timeout) { 'null' => null, 'NAN' => NAN, default => (float) $timeout };
$started = microtime(true);
if ($path === 'sendAsync') {
    $client->sendAsync('/t', 'm');
    Mirvo::flush(60);
    $stats = Mirvo::asyncStats();
    $result = "delivered $stats[delivered], failed $stats[failed]";
    $errno = null;
} else {
    $result = $path === 'send' ? $client->send('/t', 'm') : $client->getOnboardingURL('cap', 'terms');
    $errno = $client->getLastResponseInfo()['curl_errno'];
}
$s = microtime(true) - $started;
echo json_encode([$result, $errno, $s >= 10 ? 'waited for the answer' : ($s >= 2.95 && $s < 9.5 ? 'gave up after the limit' : "took $s s")]);
PHP;

$cases = [
    // label => [call, settings, __timeout]
    'send, the defaults'                     => ['send', [], 'null'],
    'send, mirvo.timeout=3'                => ['send', ['mirvo.timeout' => '3'], 'null'],
    'send, mirvo.timeout=3, __timeout=30'   => ['send', ['mirvo.timeout' => '3'], '30'],
    'send, mirvo.timeout=0, __timeout=3'   => ['send', ['mirvo.timeout' => '0'], '3'],
    'send, mirvo.timeout=3, __timeout=0'   => ['send', ['mirvo.timeout' => '3'], '0'],
    'send, mirvo.timeout=3, __timeout=-1'  => ['send', ['mirvo.timeout' => '3'], '-1'],
    'send, mirvo.timeout=30, __timeout=NAN'   => ['send', ['mirvo.timeout' => '30'], 'NAN'],
    'onboarding, __timeout=3'              => ['onboarding', [], '3'],
    'onboarding, mirvo.timeout=3'          => ['onboarding', ['mirvo.timeout' => '3'], 'null'],
    'sendAsync, async_timeout=30, __timeout=3' => ['sendAsync', ['mirvo.async_timeout' => '30'], '3'],
    'sendAsync, async_timeout=3'           => ['sendAsync', ['mirvo.async_timeout' => '3'], 'null'],
    'sendAsync, async_timeout=3, __timeout=30'  => ['sendAsync', ['mirvo.async_timeout' => '3'], '30'],
    'sendAsync, async_timeout=3, __timeout=-1' => ['sendAsync', ['mirvo.async_timeout' => '3'], '-1'],
];
$children = [];
foreach ($cases as $label => [$path, $ini, $timeout]) {
    $plan = ['delay_ms' => 10000];
    if ($path === 'onboarding') {
        $plan += ['status' => 302, 'headers' => [['Location', 'https://signup.example/x']], 'body' => ''];
    }
    $id = fabric_scenario($plan);
    if ($path === 'onboarding') {
        $ini['mirvo.portal_url'] = fabric_topic_url($id) . 'merchant_onboarding';
    }
    putenv("CASE_ID=$id");
    putenv("CASE_PATH=$path");
    putenv("CASE_TIMEOUT=$timeout");
    // One attempt per message: what is measured is the limit of an attempt.
    $children[$label] = [$id, transport_start_php($child, $ini + ['mirvo.async_retry' => 'none'])];
}
foreach ($children as $label => [$id, $started]) {
    $run = transport_collect_php($started, 120.0);
    printf("%-44s %s, recorded %d%s\n", $label, $run['out'], fabric_count($id),
           $run['err'] === '' ? '' : "\n  " . preg_replace('/ in \S+ on line \d+/', '', trim($run['err'])));
}

// A listener whose backlog is full never completes a handshake: the connection stalls (the
// same 3-s limits).
$listener = stream_socket_server('tcp://127.0.0.1:0', $errno, $errstr, STREAM_SERVER_BIND | STREAM_SERVER_LISTEN,
                                 stream_context_create(['socket' => ['backlog' => 0]]));
$address = stream_socket_get_name($listener, false);
$filler = stream_socket_client("tcp://$address", $errno, $errstr, 5);
putenv("CASE_URL=https://$address");
putenv('CASE_PATH=send');
$connects = [
    'connect, mirvo.connect_timeout=3'     => [['mirvo.connect_timeout' => '3'], 'null'],
    'connect, mirvo.timeout=3 (connect 10)' => [['mirvo.timeout' => '3'], 'null'],
    'connect, __timeout=3 (connect 10)'    => [[], '3'],
];
foreach ($connects as $label => [$ini, $timeout]) {
    putenv("CASE_TIMEOUT=$timeout");
    $run = transport_run_php($child, $ini);
    printf("%-44s %s%s\n", $label, $run['out'], $run['err']);
}
?>
--EXPECT--
send, the defaults                           [200,0,"waited for the answer"], recorded 1
send, mirvo.timeout=3                        [0,28,"gave up after the limit"], recorded 1
send, mirvo.timeout=3, __timeout=30          [200,0,"waited for the answer"], recorded 1
send, mirvo.timeout=0, __timeout=3           [0,28,"gave up after the limit"], recorded 1
send, mirvo.timeout=3, __timeout=0           [200,0,"waited for the answer"], recorded 1
send, mirvo.timeout=3, __timeout=-1          [0,28,"gave up after the limit"], recorded 1
  Warning: Mirvo::send(): __timeout = -1 is not a number of seconds (0 or more); mirvo.timeout applies
send, mirvo.timeout=30, __timeout=NAN        [200,0,"waited for the answer"], recorded 1
  Warning: Mirvo::send(): __timeout = NAN is not a number of seconds (0 or more); mirvo.timeout applies
onboarding, __timeout=3                      [false,28,"gave up after the limit"], recorded 1
onboarding, mirvo.timeout=3                  [false,28,"gave up after the limit"], recorded 1
sendAsync, async_timeout=30, __timeout=3     ["delivered 0, failed 1",null,"gave up after the limit"], recorded 1
sendAsync, async_timeout=3                   ["delivered 0, failed 1",null,"gave up after the limit"], recorded 1
sendAsync, async_timeout=3, __timeout=30     ["delivered 1, failed 0",null,"waited for the answer"], recorded 1
sendAsync, async_timeout=3, __timeout=-1     ["delivered 0, failed 1",null,"gave up after the limit"], recorded 1
  Warning: Mirvo::sendAsync(): __timeout = -1 is not a number of seconds (0 or more); mirvo.async_timeout applies
connect, mirvo.connect_timeout=3             [0,28,"gave up after the limit"]
connect, mirvo.timeout=3 (connect 10)        [0,28,"gave up after the limit"]
connect, __timeout=3 (connect 10)            [0,28,"gave up after the limit"]
