--TEST--
sendAsync retries: waiting messages hold back no healthy ones, past 64 origins too; idle gates dropped and made again; a fabric that is down gets one probe at a time; a fabric refusing connections under steady load loses nothing; fork while messages wait
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../async.inc';

$valgrind = getenv('MIRVO_TEST_MODE') === 'valgrind';
// Short pauses; an attempt's time limit far above what any answer here takes.
$retry = ['mirvo.async_backoff' => 0.05, 'mirvo.async_backoff_max' => 0.2, 'mirvo.async_timeout' => $valgrind ? 30 : 10];

function child_result(array $run): array
{
    $result = json_decode(trim($run['out']), true);
    if (!is_array($result) || $run['err'] !== '' || $run['exit'] !== 0) {
        throw new RuntimeException("child failed: " . json_encode($run));
    }
    return $result;
}

function start_child(string $body, array $ini): array
{
    return transport_start_php("<?php require dirname(getenv('TRANSPORT_INC')) . '/async.inc';\n$body", $ini);
}

echo "--- waiting messages hold back no healthy ones (one worker)\n";
putenv('BUSY=' . $busy = fabric_scenario(['status' => 503]));
putenv('HEALTHY=' . $healthy = fabric_scenario(['keep_alive' => true]));
putenv('DOWN=' . fabric_base('closed') . '/');
$r = child_result(transport_collect_php(start_child(<<<'PHP'
$busy = transport_client(getenv('BUSY'));
$down = new Mirvo(getenv('DOWN'), 'ft', 'cap');
for ($i = 0; $i < 16; $i++) {
    $busy->sendAsync("/b$i", 'busy');
    $down->sendAsync("/d$i", 'down');
}
// They fail once and wait then.
for ($until = microtime(true) + 30; microtime(true) < $until && Mirvo::asyncStats()['waiting'] < 16;) {
    usleep(10000);
}
$before = Mirvo::asyncStats();
$client = transport_client(getenv('HEALTHY'));
for ($i = 0; $i < 200; $i++) {
    $client->sendAsync("/h$i", 'healthy');
}
$arrived = fabric_wait(getenv('HEALTHY'), 200, 60.0);
$during = Mirvo::asyncStats();
Mirvo::flush(120.0);
echo json_encode(['waiting_before' => $before['waiting'], 'arrived' => $arrived,
    'waiting_during' => $during['waiting'], 'end' => Mirvo::asyncStats()]);
PHP, array_merge($retry, ['mirvo.async_workers' => 1, 'mirvo.async_deadline' => $valgrind ? 60 : 15,
    'mirvo.async_backoff_max' => 1])), 180.0));
// Held back, they would arrive only once the others' deadline had ended them: here the
// others still wait when the last healthy one has arrived.
var_dump($r['waiting_before'] >= 16, $r['arrived'], $r['waiting_during'] > 0);
echo json_encode($r['end']), "\n";

echo "--- a fabric that is down gets one probe at a time, then every message once\n";
// Each connection accepted and reset (so the fabric can count them), until the test says.
$created = microtime(true);
$port = fabric_flaky_port([[0, 600000]], 'reset');
putenv('URL=https://127.0.0.1:' . $port . '/s/' . ($id = fabric_scenario(['keep_alive' => true])) . '/');
$child = start_child(<<<'PHP'
$client = new Mirvo(getenv('URL'), 'ft', 'cap');
for ($i = 0; $i < 100; $i++) {
    $client->sendAsync("/p$i", "m$i");
}
echo json_encode(['flushed' => Mirvo::flush(120.0)] + Mirvo::asyncStats());
PHP, array_merge($retry, ['mirvo.async_deadline' => 120, 'mirvo.async_backoff_max' => 0.5]));
// Down for 1.5 s more once the first attempts found it so.
fabric_wait_refused($port, 1, 60.0);
usleep(1500000);
$refused = fabric_control('GET', '/stats')["flaky-$port"]['refused_attempts'];
$down_s = microtime(true) - $created;
fabric_flaky_up($port);
$r = child_result(transport_collect_php($child, 180.0));
$paths = array_column(fabric_requests($id), 'path');
// Each message's first attempt may find the fabric down; after that only probes go out, at
// most a few a second here (their pause is half fixed). Without the gate each of the 100
// retries on its own every 0.05-0.5 s: about 400 attempts a second.
var_dump($r['flushed'], $r['delivered'], count($paths), count(array_unique($paths)));
var_dump($refused >= 3 && $refused <= 100 + $down_s * 25 ? 'bounded' : [$refused, $down_s]);

echo "--- 80 origins down hold back no healthy one; gates of 70 idle origins dropped and made again\n";
// Each 127.0.0.N is an origin of its own, all refusing connections.
putenv('CLOSED_PORT=' . fabric_port('closed'));
$ports = [];
for ($i = 0; $i < 70; $i++) {
    $ports[] = fabric_flaky_port([]);
}
putenv('PORTS=' . implode(',', $ports));
putenv('MANY=' . $many = fabric_scenario(['keep_alive' => true]));
putenv('HEALTHY=' . $healthy = fabric_scenario(['keep_alive' => true]));
$r = child_result(transport_collect_php(start_child(<<<'PHP'
$ports = explode(',', getenv('PORTS'));
// Two rounds over 70 origins, each round delivered before the next: the gates of the first
// round are idle by then, and past 64 of them idle ones are dropped.
for ($round = 0; $round < 2; $round++) {
    foreach ($ports as $port) {
        (new Mirvo("https://127.0.0.1:$port/s/" . getenv('MANY'), 'ft', 'cap'))->sendAsync("/r$round-$port", 'm');
    }
    $flushed[] = Mirvo::flush(60.0);
}
for ($n = 2; $n < 82; $n++) {
    (new Mirvo("https://127.0.0.$n:" . getenv('CLOSED_PORT') . '/', 'ft', 'cap'))->sendAsync('/d', 'down');
}
// Each has failed once.
for ($until = microtime(true) + 30; microtime(true) < $until && Mirvo::asyncStats()['retried'] < 80;) {
    usleep(10000);
}
$before = Mirvo::asyncStats()['retried'] >= 80;
$client = transport_client(getenv('HEALTHY'));
for ($i = 0; $i < 100; $i++) {
    $client->sendAsync("/h$i", 'healthy');
}
$arrived = fabric_wait(getenv('HEALTHY'), 100, 60.0);
echo json_encode(['flushed' => $flushed, 'waiting_before' => $before, 'arrived' => $arrived,
    'waiting_during' => Mirvo::asyncStats()['waiting']]);
PHP, array_merge($retry, ['mirvo.async_workers' => 1, 'mirvo.async_deadline' => $valgrind ? 60 : 10,
    'mirvo.async_backoff_max' => 1])), 180.0));
$paths = array_column(fabric_requests($many), 'path');
// The down ones still wait when the last healthy one is there: they held back none (sharing
// a gate with them, the healthy ones were held 8-11 s, past the down ones' deadline).
var_dump($r['flushed'], $r['waiting_before'], $r['arrived'], $r['waiting_during'] > 0, count($paths), count(array_unique($paths)));

echo "--- a fabric refusing connections under steady load, default settings: every message once by its key\n";
$created = microtime(true);
// Down from 1 s after it is made until the child brings it up 2 s later.
$port = fabric_flaky_port([[1000, 600000]]);
putenv('FLAKY=' . $port);
putenv('URL=https://127.0.0.1:' . $port . '/s/' . ($id = fabric_scenario(['keep_alive' => true])) . '/');
putenv('CREATED=' . $created);
$r = child_result(transport_collect_php(start_child(<<<'PHP'
$client = new Mirvo(getenv('URL'), 'ft', 'cap');
$down_from = (float) getenv('CREATED') + 1.0;
$phase = 'before';
$up_at = 0.0;
for ($i = 0; ; $i++) {
    $sent[] = $client->sendAsync("/m$i", "m$i");
    usleep(2000);
    $now = microtime(true);
    if ($phase === 'before' && $now > $down_from + 0.2) {
        $phase = 'down';
    } elseif ($phase === 'down' && $now > $down_from + 2.0) {
        fabric_flaky_up((int) getenv('FLAKY'));
        [$phase, $up_at] = ['up', $i];
    } elseif ($phase === 'up' && $i >= $up_at + 200) {
        break;
    }
}
echo json_encode(['sent' => $i + 1, 'refused' => count(array_filter($sent, fn($x) => $x !== 0)),
    'flushed' => Mirvo::flush(120.0)] + Mirvo::asyncStats());
PHP, []), 240.0));
$requests = fabric_requests($id);
$keys = [];
foreach ($requests as $request) {
    $keys[$request['path']][implode(',', fabric_header_values($request, 'Idempotency-Key'))] = true;
}
// A repeat may reach the fabric (a kept connection reset after the request went out), but with
// the first attempt's key: a fabric that drops repeats by key has each message once.
var_dump($r['flushed'], $r['refused'], $r['failed'], $r['delivered'] === $r['sent'], count($keys) === $r['sent'],
    count(array_filter($keys, fn($k) => count($k) !== 1)));

echo "--- fork while messages wait: the child has none, the parent delivers them\n";
if (!function_exists('pcntl_fork')) {
    echo "no pcntl\n";
} else {
    // Each first attempt is answered 503 and told to come back in 3 s: they wait meanwhile.
    putenv('LATER=' . $later = fabric_scenario(['status' => 503, 'headers' => [['Retry-After', '3']],
                                                'times' => 10, 'then' => []]));
    $r = child_result(transport_collect_php(start_child(<<<'PHP'
$client = transport_client(getenv('LATER'));
for ($i = 0; $i < 10; $i++) {
    $client->sendAsync("/f$i", "m$i");
}
fabric_wait(getenv('LATER'), 10, 60.0);
for ($until = microtime(true) + 30; microtime(true) < $until && Mirvo::asyncStats()['waiting'] === 0;) {
    usleep(5000);
}
$before = Mirvo::asyncStats();
$pid = pcntl_fork();
if ($pid === 0) {
    $stats = Mirvo::asyncStats();
    $ok = $stats['waiting'] === 0 && $stats['queued'] === 0 && $stats['in_flight'] === 0 && Mirvo::flush(0.0);
    async_child_exit($ok ? 0 : 1);
}
pcntl_waitpid($pid, $status);
echo json_encode(['before' => $before['waiting'] > 0, 'child' => pcntl_wexitstatus($status),
    'flushed' => Mirvo::flush(60.0)] + Mirvo::asyncStats());
PHP, $retry), 120.0));
    $paths = array_column(fabric_requests($later), 'path');
    var_dump($r['before'], $r['child'], $r['flushed'], $r['delivered'], count($paths), count(array_unique($paths)));
}
?>
--EXPECTF--
--- waiting messages hold back no healthy ones (one worker)
bool(true)
int(200)
bool(true)
{"queued":0,"in_flight":0,"delivered":200,"failed":32,"rejected":0,"retried":%d,"waiting":0,"reports_dropped":0}
--- a fabric that is down gets one probe at a time, then every message once
bool(true)
int(100)
int(100)
int(100)
string(7) "bounded"
--- 80 origins down hold back no healthy one; gates of 70 idle origins dropped and made again
array(2) {
  [0]=>
  bool(true)
  [1]=>
  bool(true)
}
bool(true)
int(100)
bool(true)
int(140)
int(140)
--- a fabric refusing connections under steady load, default settings: every message once by its key
bool(true)
int(0)
int(0)
bool(true)
bool(true)
int(0)
--- fork while messages wait: the child has none, the parent delivers them
bool(true)
int(0)
bool(true)
int(10)
int(20)
int(10)
