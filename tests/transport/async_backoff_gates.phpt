--TEST--
Back-off and reach gates: mirvo.async_backoff = 0 makes no storm (the pause has a floor); every fabric origin has a gate of its own, so 16 origins that are down hold back nothing of a 17th
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

function in_child(string $body, array $ini): array
{
    $run = transport_run_php("<?php require getenv('TRANSPORT_INC');\n$body", $ini, 120.0);
    $result = json_decode(trim($run['out']), true);
    if (!is_array($result) || $run['err'] !== '' || $run['exit'] !== 0) {
        throw new RuntimeException("child failed: " . json_encode($run));
    }
    return $result;
}

echo "--- mirvo.async_backoff = 0 against a fabric answering 503 for 3 s\n";
// Without a floor every message was attempted again at once: 20 messages made 48,701
// attempts in 3 s. With it, about ten each (pauses from 10 ms, doubling); a busy machine
// manages fewer, but every message is attempted again at least once.
putenv('SCENARIO=' . $busy = fabric_scenario(['status' => 503]));
$r = in_child(<<<'PHP'
$client = transport_client(getenv('SCENARIO'));
for ($i = 0; $i < 20; $i++) {
    $client->sendAsync("/b$i", "m$i");
}
echo json_encode(['flushed' => Mirvo::flush(30.0)] + Mirvo::asyncStats());
PHP, ['mirvo.async_backoff' => 0, 'mirvo.async_deadline' => 3]);
$attempts = fabric_count($busy);
var_dump($r['flushed'], $r['failed'], $attempts > 20 && $attempts <= 400 ? 'a few per message' : $attempts);

echo "--- 16 origins that are down, then a healthy 17th\n";
// Before, origins past the 16th shared the last one's gate: closed by the failures of a
// fabric that is down, it held the healthy one's messages for 8-11 s.
$closed_port = parse_url(fabric_base('closed'), PHP_URL_PORT);
$down = [];
for ($k = 2; $k < 18; $k++) {
    $down[] = "https://127.0.0.$k:$closed_port/";
}
putenv('DOWN=' . json_encode($down));
putenv('SCENARIO=' . $healthy = fabric_scenario(['keep_alive' => true]));
$r = in_child(<<<'PHP'
foreach (json_decode(getenv('DOWN'), true) as $url) {
    $client = new Mirvo($url, 'ft', 'cap');
    for ($i = 0; $i < 4; $i++) {
        $client->sendAsync("/d$i", 'down');
    }
}
// Every first attempt has failed (4 to each origin, 3 close its gate): all 64 wait or are held.
for ($t = 0; $t < 800 && Mirvo::asyncStats()['waiting'] < 64; $t++) {
    usleep(25000);
}
$closed = Mirvo::asyncStats()['waiting'] === 64;
// Their pauses over, they are held by their gates, each letting one probe at a time through.
usleep(1000000);
$started = microtime(true);
$client = transport_client(getenv('SCENARIO'));
for ($i = 0; $i < 20; $i++) {
    $client->sendAsync("/h$i", 'healthy');
}
$arrived = fabric_wait(getenv('SCENARIO'), 20, 30.0);
$took = microtime(true) - $started;
echo json_encode(['closed' => $closed, 'arrived' => $arrived, 'took' => $took, 'flushed' => Mirvo::flush(30.0)]
    + Mirvo::asyncStats());
PHP, ['mirvo.async_deadline' => 12]);
var_dump($r['closed'], $r['arrived'], $r['took'] < 6 ? 'at once' : $r['took'], $r['flushed'], $r['delivered'], $r['failed']);
?>
--EXPECT--
--- mirvo.async_backoff = 0 against a fabric answering 503 for 3 s
bool(true)
int(20)
string(17) "a few per message"
--- 16 origins that are down, then a healthy 17th
bool(true)
int(20)
string(7) "at once"
bool(true)
int(20)
int(64)
