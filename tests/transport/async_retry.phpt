--TEST--
sendAsync retries: fabric faults × mirvo.async_retry (safe, all, none) give the right attempts and outcomes; Retry-After is honoured; the deadline ends retries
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
// Short pauses, so that a few retries take a fraction of a second; an attempt's time limit
// far above what any answer here takes on a busy machine, so that only the case made for it
// reaches the limit.
$limit = 30;
$retry = ['mirvo.async_backoff' => 0.05, 'mirvo.async_backoff_max' => 0.2, 'mirvo.async_timeout' => $limit];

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

echo "--- faults × modes: attempts the fabric saw, and the counters\n";
$faults = [
    '503 twice' => ['status' => 503, 'times' => 2, 'then' => []],
    '503 Retry-After: 1' => ['status' => 503, 'headers' => [['Retry-After', '1']], 'times' => 1, 'then' => []],
    '429' => ['status' => 429, 'times' => 1, 'then' => []],
    '408' => ['status' => 408, 'times' => 1, 'then' => []],
    '500' => ['status' => 500, 'times' => 1, 'then' => []],
    '502' => ['status' => 502, 'times' => 1, 'then' => []],
    'reset before an answer' => ['drop_reset' => true, 'times' => 1, 'then' => []],
    // The fabric took it: its 200 says so, whatever became of the body.
    'reset mid-body of a 200' => ['body' => str_repeat('x', 64), 'reset_after_bytes' => 10, 'times' => 1, 'then' => []],
    'closed without answer' => ['drop' => true, 'times' => 1, 'then' => []],
    'slower than the time limit' => ['delay_ms' => ($limit + 60) * 1000, 'times' => 1, 'then' => []],
    '404' => ['status' => 404],
    '400' => ['status' => 400],
];
// The three modes run side by side: the time-limit case takes the limit in each.
$ids = $children = $down_ports = [];
foreach (['safe', 'all', 'none'] as $mode) {
    $urls = [];
    foreach ($faults as $name => $plan) {
        $ids[$mode][$name] = fabric_scenario($plan);
        $urls[$name] = fabric_topic_url($ids[$mode][$name]);
    }
    // Down (each connection reset) until the message's first attempt has found it so.
    $ids[$mode]['down, then up'] = fabric_scenario([]);
    $down_ports[$mode] = fabric_flaky_port([[0, 600000]], 'reset');
    $urls['down, then up'] = "https://127.0.0.1:{$down_ports[$mode]}/s/{$ids[$mode]['down, then up']}/";
    putenv('URLS=' . json_encode($urls));
    $children[$mode] = start_child(<<<'PHP'
$taken = 0;
foreach (json_decode(getenv('URLS'), true) as $name => $url) {
    $taken += (new Mirvo($url, 'ft', 'cap'))->sendAsync('/m', (string) $name) === 0;
}
echo json_encode(['taken' => $taken, 'flushed' => Mirvo::flush(150.0)] + Mirvo::asyncStats());
PHP, array_merge($retry, ['mirvo.async_retry' => $mode, 'mirvo.async_deadline' => 120]));
}
foreach ($down_ports as $mode => $port) {
    fabric_wait_refused($port, 1, 60.0) >= 1 || print("$mode: the down port saw no attempt\n");
    fabric_flaky_up($port);
}
foreach ($children as $mode => $child) {
    $r = child_result(transport_collect_php($child, 180.0));
    echo "$mode:\n";
    $twice = [];
    foreach ($ids[$mode] as $name => $id) {
        $bodies = array_column(fabric_requests($id), 'body');
        printf("  %-27s %d\n", $name, count($bodies));
        $bodies === array_fill(0, count($bodies), (string) $name) || $twice[] = "$name: wrong body";
    }
    echo '  ', json_encode($r), "\n";
    if ($twice) {
        echo "  mixed bodies: ", implode(', ', $twice), "\n";
    }
}

echo "--- Retry-After: the second attempt waits as long as the fabric asked\n";
$id = fabric_scenario(['status' => 503, 'headers' => [['Retry-After', '1']], 'times' => 1, 'then' => []]);
putenv("SCENARIO=$id");
child_result(transport_collect_php(start_child(<<<'PHP'
transport_client(getenv('SCENARIO'))->sendAsync('/ra', 'm');
echo json_encode([Mirvo::flush(60.0)]);
PHP, $retry), 120.0));
$times = array_column(fabric_requests($id), 'time');
$waited = $times[1] - $times[0];
// Clocks of two processes: a hundredth of a second either way.
var_dump(count($times), $waited >= 0.99 && $waited < 1 + $limit ? 'waited' : $waited);

echo "--- the deadline ends retries: a fabric that never takes it, and one never reached\n";
$busy = fabric_scenario(['status' => 503]);
putenv('TARGETS=' . json_encode([fabric_topic_url($busy), fabric_base('closed') . '/', fabric_base('badtls') . '/']));
// Seconds for the fabric's first answers even when a busy machine leaves it little CPU.
$deadline = $valgrind ? 12 : 8;
$r = child_result(transport_collect_php(start_child(<<<'PHP'
$started = microtime(true);
foreach (json_decode(getenv('TARGETS'), true) as $url) {
    (new Mirvo($url, 'ft', 'cap'))->sendAsync('/d', 'm');
}
$flushed = Mirvo::flush(120.0);
echo json_encode(['flushed' => $flushed, 'took' => microtime(true) - $started] + Mirvo::asyncStats());
PHP, array_merge($retry, ['mirvo.async_deadline' => $deadline])), 150.0));
$busy_times = array_column(fabric_requests($busy), 'time');
var_dump($r['flushed'], $r['delivered'], $r['failed'], $r['waiting'], $r['retried'] >= 3);
// A message ends once its next attempt would fall after the deadline (at most one backoff
// early); an attempt started before it may run to its time limit.
var_dump($r['took'] >= $deadline - 0.2 - 0.01 && $r['took'] < $deadline + $limit + 5 ? 'about the deadline' : $r['took']);
var_dump(count($busy_times) >= 2, end($busy_times) - $busy_times[0] < $deadline ? 'all within it' : 'late');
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
  reset before an answer      1
  reset mid-body of a 200     1
  closed without answer       1
  slower than the time limit  1
  404                         1
  400                         1
  down, then up               1
  {"taken":13,"flushed":true,"queued":0,"in_flight":0,"delivered":6,"failed":7,"rejected":0,"retried":%d,"waiting":0,"reports_dropped":0}
all:
  503 twice                   3
  503 Retry-After: 1          2
  429                         2
  408                         2
  500                         2
  502                         2
  reset before an answer      2
  reset mid-body of a 200     1
  closed without answer       2
  slower than the time limit  2
  404                         1
  400                         1
  down, then up               1
  {"taken":13,"flushed":true,"queued":0,"in_flight":0,"delivered":11,"failed":2,"rejected":0,"retried":%d,"waiting":0,"reports_dropped":0}
none:
  503 twice                   1
  503 Retry-After: 1          1
  429                         1
  408                         1
  500                         1
  502                         1
  reset before an answer      1
  reset mid-body of a 200     1
  closed without answer       1
  slower than the time limit  1
  404                         1
  400                         1
  down, then up               0
  {"taken":13,"flushed":true,"queued":0,"in_flight":0,"delivered":1,"failed":12,"rejected":0,"retried":0,"waiting":0,"reports_dropped":0}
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
