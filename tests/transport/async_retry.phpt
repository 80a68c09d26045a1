--TEST--
sendAsync retries: fabric faults × mirvo.async_retry (safe, all, none) give the right attempts and outcomes; the deadline ends retries; Retry-After is honoured; waiting messages hold back no healthy ones; a fabric that is down gets one probe at a time; fork while messages wait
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
// Short pauses so that a few retries take a fraction of a second. The time limit of an
// attempt is wide: on a busy machine a handshake alone can take a second.
$fast = ['mirvo.async_backoff' => 0.05, 'mirvo.async_backoff_max' => 0.2, 'mirvo.async_timeout' => $valgrind ? 8 : 5];

function in_child(string $body, array $ini): array
{
    $run = transport_run_php("<?php require dirname(getenv('TRANSPORT_INC')) . '/async.inc';\n$body", $ini, 180.0);
    $result = json_decode(trim($run['out']), true);
    if (!is_array($result) || $run['err'] !== '' || $run['exit'] !== 0) {
        throw new RuntimeException("child failed: " . json_encode($run));
    }
    return $result;
}

echo "--- faults × modes: attempts the fabric saw, and the counters\n";
$slow = $valgrind ? 10000 : 6500;
$faults = [
    '503 twice' => ['status' => 503, 'times' => 2, 'then' => []],
    '503 Retry-After: 1' => ['status' => 503, 'headers' => [['Retry-After', '1']], 'times' => 1, 'then' => []],
    '429' => ['status' => 429, 'times' => 1, 'then' => []],
    '408' => ['status' => 408, 'times' => 1, 'then' => []],
    '500' => ['status' => 500, 'times' => 1, 'then' => []],
    '502' => ['status' => 502, 'times' => 1, 'then' => []],
    'reset mid-answer' => ['body' => str_repeat('x', 64), 'reset_after_bytes' => 10, 'times' => 1, 'then' => []],
    'closed without answer' => ['drop' => true, 'times' => 1, 'then' => []],
    'slower than the time limit' => ['delay_ms' => $slow, 'times' => 1, 'then' => []],
    '404' => ['status' => 404],
    '400' => ['status' => 400],
];
foreach (['safe', 'all', 'none'] as $mode) {
    $ids = [];
    $urls = [];
    foreach ($faults as $name => $plan) {
        $ids[$name] = fabric_scenario($plan);
        $urls[$name] = fabric_topic_url($ids[$name]);
    }
    // Down for 1.5 s from now (the child starts meanwhile): connections refused, then it serves.
    $ids['down, then up'] = fabric_scenario([]);
    $urls['down, then up'] = 'https://127.0.0.1:' . fabric_flaky_port([[0, $valgrind ? 8000 : 1500]]) . '/s/' . $ids['down, then up'] . '/';
    putenv('URLS=' . json_encode($urls));
    $r = in_child(<<<'PHP'
$taken = 0;
foreach (json_decode(getenv('URLS'), true) as $name => $url) {
    $taken += (new Mirvo($url, 'ft', 'cap'))->sendAsync('/m', (string) $name) === 0;
}
$started = microtime(true);
echo json_encode(['taken' => $taken, 'flushed' => Mirvo::flush(60.0), 'took' => microtime(true) - $started] + Mirvo::asyncStats());
PHP, array_merge($fast, ['mirvo.async_retry' => $mode, 'mirvo.async_deadline' => 30]));
    echo "$mode:\n";
    $twice = [];
    foreach ($ids as $name => $id) {
        $bodies = array_column(fabric_requests($id), 'body');
        printf("  %-27s %d\n", $name, count($bodies));
        count(array_unique($bodies)) === 1 || count($bodies) === 0 || $twice[] = $name;
        $bodies === array_fill(0, count($bodies), (string) $name) || $twice[] = "$name: wrong body";
    }
    unset($r['took']);
    echo '  ', json_encode($r), "\n";
    if ($twice) {
        echo "  mixed bodies: ", implode(', ', $twice), "\n";
    }
}

echo "--- Retry-After: the second attempt waits as long as the fabric asked\n";
$id = fabric_scenario(['status' => 503, 'headers' => [['Retry-After', '1']], 'times' => 1, 'then' => []]);
putenv("SCENARIO=$id");
in_child(<<<'PHP'
transport_client(getenv('SCENARIO'))->sendAsync('/ra', 'm');
echo json_encode([Mirvo::flush(30.0)]);
PHP, $fast);
$times = array_column(fabric_requests($id), 'time');
var_dump(count($times), $times[1] - $times[0] >= 0.95 ? 'waited' : $times[1] - $times[0]);

echo "--- the deadline ends retries: a fabric that never takes it, and one never reached\n";
$busy = fabric_scenario(['status' => 503]);
putenv('TARGETS=' . json_encode([fabric_topic_url($busy), fabric_base('closed') . '/', fabric_base('badtls') . '/']));
$deadline = $valgrind ? 4 : 1.5;
$r = in_child(<<<'PHP'
foreach (json_decode(getenv('TARGETS'), true) as $url) {
    (new Mirvo($url, 'ft', 'cap'))->sendAsync('/d', 'm');
}
$started = microtime(true);
$flushed = Mirvo::flush(60.0);
echo json_encode(['flushed' => $flushed, 'took' => microtime(true) - $started] + Mirvo::asyncStats());
PHP, array_merge($fast, ['mirvo.async_deadline' => $deadline]));
$busy_times = array_column(fabric_requests($busy), 'time');
var_dump($r['flushed'], $r['delivered'], $r['failed'], $r['waiting'], $r['retried'] >= 6);
var_dump($r['took'] > $deadline - 0.5 && $r['took'] < $deadline + 2.5 ? 'about the deadline' : $r['took']);
var_dump(count($busy_times) >= 3, end($busy_times) - $busy_times[0] < $deadline ? 'all within it' : 'late');

echo "--- waiting messages hold back no healthy ones (one worker)\n";
putenv('BUSY=' . $busy = fabric_scenario(['status' => 503]));
putenv('HEALTHY=' . $healthy = fabric_scenario(['keep_alive' => true]));
putenv('DOWN=' . fabric_base('closed') . '/');
$r = in_child(<<<'PHP'
$busy = transport_client(getenv('BUSY'));
$down = new Mirvo(getenv('DOWN'), 'ft', 'cap');
for ($i = 0; $i < 16; $i++) {
    $busy->sendAsync("/b$i", 'busy');
    $down->sendAsync("/d$i", 'down');
}
// They fail once and wait then (a few ms; under valgrind much longer).
for ($t = 0; $t < 200 && Mirvo::asyncStats()['waiting'] < 16; $t++) {
    usleep(50000);
}
$before = Mirvo::asyncStats();
$started = microtime(true);
$client = transport_client(getenv('HEALTHY'));
for ($i = 0; $i < 200; $i++) {
    $client->sendAsync("/h$i", 'healthy');
}
$arrived = fabric_wait(getenv('HEALTHY'), 200, 20.0);
$took = microtime(true) - $started;
$during = Mirvo::asyncStats();
Mirvo::flush(60.0);
echo json_encode(['waiting_before' => $before['waiting'], 'arrived' => $arrived, 'took' => $took,
    'waiting_during' => $during['waiting'], 'end' => Mirvo::asyncStats()]);
PHP, array_merge($fast, ['mirvo.async_workers' => 1, 'mirvo.async_deadline' => $valgrind ? 30 : 8, 'mirvo.async_backoff_max' => 1]));
// Held back, they would arrive only once the others' deadline has passed.
var_dump($r['waiting_before'] >= 16, $r['arrived'], $r['took'] < ($valgrind ? 20 : 4) ? 'promptly' : $r['took'], $r['waiting_during'] > 0);
echo json_encode($r['end']), "\n";

echo "--- a fabric that is down gets one probe at a time, then every message once\n";
// Down for 1.5 s, each connection accepted and reset (so the fabric can count them).
$down_ms = $valgrind ? 4000 : 1500;
$port = fabric_flaky_port([[0, $down_ms]], 'reset');
putenv('URL=https://127.0.0.1:' . $port . '/s/' . ($id = fabric_scenario(['keep_alive' => true])) . '/');
$r = in_child(<<<'PHP'
$client = new Mirvo(getenv('URL'), 'ft', 'cap');
for ($i = 0; $i < 100; $i++) {
    $client->sendAsync("/p$i", "m$i");
}
echo json_encode(['flushed' => Mirvo::flush(60.0)] + Mirvo::asyncStats());
PHP, array_merge($fast, ['mirvo.async_deadline' => 60, 'mirvo.async_backoff_max' => 0.5]));
$refused = fabric_control('GET', '/stats')["flaky-$port"]['refused_attempts'];
$paths = array_column(fabric_requests($id), 'path');
// Each message's first attempt may find the fabric down; after that only probes go out, at
// most about 10 a second here. Without the gate each of the 100 retries on its own every
// 0.05-0.5 s: about 600 attempts in those 1.5 s.
var_dump($r['flushed'], $r['delivered'], count($paths), count(array_unique($paths)));
var_dump($refused >= 3 && $refused <= 100 + ($down_ms / 1000) * 25 ? 'bounded' : $refused);

echo "--- fork while messages wait: the child has none, the parent delivers them\n";
if (!function_exists('pcntl_fork')) {
    echo "no pcntl\n";
} else {
    putenv('LATER=' . $later = fabric_scenario(['status' => 503, 'times' => 10, 'then' => []]));
    $r = in_child(<<<'PHP'
$client = transport_client(getenv('LATER'));
for ($i = 0; $i < 10; $i++) {
    $client->sendAsync("/f$i", "m$i");
}
fabric_wait(getenv('LATER'), 10);
usleep(20000); // each has been answered 503 and waits (up to 0.5 s)
$before = Mirvo::asyncStats();
$pid = pcntl_fork();
if ($pid === 0) {
    $stats = Mirvo::asyncStats();
    $ok = $stats['waiting'] === 0 && $stats['queued'] === 0 && $stats['in_flight'] === 0 && Mirvo::flush(0.0);
    async_child_exit($ok ? 0 : 1);
}
pcntl_waitpid($pid, $status);
echo json_encode(['before' => $before['waiting'] > 0, 'child' => pcntl_wexitstatus($status),
    'flushed' => Mirvo::flush(30.0)] + Mirvo::asyncStats());
PHP, array_merge($fast, ['mirvo.async_backoff' => 0.5, 'mirvo.async_backoff_max' => 1]));
    $paths = array_column(fabric_requests($later), 'path');
    var_dump($r['before'], $r['child'], $r['flushed'], $r['delivered'], count($paths), count(array_unique($paths)));
}
?>
--EXPECTF--
--- faults × modes: attempts the fabric saw, and the counters
safe:
  503 twice                   3
  503 Retry-After: 1          2
  429                         2
  408                         2
  500                         1
  502                         1
  reset mid-answer            1
  closed without answer       1
  slower than the time limit  1
  404                         1
  400                         1
  down, then up               1
  {"taken":12,"flushed":true,"queued":0,"in_flight":0,"delivered":5,"failed":7,"rejected":0,"retried":%d,"waiting":0,"reports_dropped":0}
all:
  503 twice                   3
  503 Retry-After: 1          2
  429                         2
  408                         2
  500                         2
  502                         2
  reset mid-answer            2
  closed without answer       2
  slower than the time limit  2
  404                         1
  400                         1
  down, then up               1
  {"taken":12,"flushed":true,"queued":0,"in_flight":0,"delivered":10,"failed":2,"rejected":0,"retried":%d,"waiting":0,"reports_dropped":0}
none:
  503 twice                   1
  503 Retry-After: 1          1
  429                         1
  408                         1
  500                         1
  502                         1
  reset mid-answer            1
  closed without answer       1
  slower than the time limit  1
  404                         1
  400                         1
  down, then up               0
  {"taken":12,"flushed":true,"queued":0,"in_flight":0,"delivered":0,"failed":12,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
--- Retry-After: the second attempt waits as long as the fabric asked
int(2)
string(6) "waited"
--- the deadline ends retries: a fabric that never takes it, and one never reached
bool(true)
int(0)
int(3)
int(0)
bool(true)
string(18) "about the deadline"
bool(true)
string(13) "all within it"
--- waiting messages hold back no healthy ones (one worker)
bool(true)
int(200)
string(8) "promptly"
bool(true)
{"queued":0,"in_flight":0,"delivered":200,"failed":32,"rejected":0,"retried":%d,"waiting":0,"reports_dropped":0}
--- a fabric that is down gets one probe at a time, then every message once
bool(true)
int(100)
int(100)
int(100)
string(7) "bounded"
--- fork while messages wait: the child has none, the parent delivers them
bool(true)
int(0)
bool(true)
int(10)
int(20)
int(10)
