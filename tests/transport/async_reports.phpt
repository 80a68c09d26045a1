--TEST--
Delivery reports: one per message (delivered, failed for good, deadline, adopted from a killed process), served by poll, flush and the request's end; a callback that throws; a full buffer; no callback keeps nothing
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$valgrind = getenv('MIRVO_TEST_MODE') === 'valgrind';
// Short pauses; an attempt's time limit far above what an answer takes on a busy machine.
$fast = ['mirvo.async_backoff' => 0.05, 'mirvo.async_backoff_max' => 0.2, 'mirvo.async_timeout' => $valgrind ? 30 : 20];

function in_child(string $body, array $ini): array
{
    $run = transport_run_php("<?php require getenv('TRANSPORT_INC');\n$body", $ini, 180.0);
    $result = json_decode(trim($run['out']), true);
    if (!is_array($result) || $run['err'] !== '' || $run['exit'] !== 0) {
        throw new RuntimeException("child failed: " . json_encode($run));
    }
    return $result;
}

echo "--- one report per message, whatever it came to\n";
$ok = fabric_scenario(['keep_alive' => true]);
$bad = fabric_scenario(['status' => 400, 'body' => 'no such topic']);
$busy = fabric_scenario(['status' => 503]);
// The fabric took it (its 200 says so), but a reset cut the body.
$cut = fabric_scenario(['body' => str_repeat('x', 64), 'reset_after_bytes' => 10]);
// Two processes: a short deadline only where the deadline ends the message; the others get
// seconds for any handshake, so that each is attempted as often as its outcome says.
$child = <<<'PHP'
$reports = [];
Mirvo::onDelivery(function (array $report) use (&$reports) { $reports[] = $report; });
$sent = [];
foreach (json_decode(getenv('TARGETS'), true) as $name => [$url, $n]) {
    $client = new Mirvo($url, 'ft', 'cap');
    for ($i = 0; $i < $n; $i++) {
        $client->sendAsync("/t$i", $name);
        $sent[] = $client->getLastMessageId();
    }
}
$flushed = Mirvo::flush(60.0);
echo json_encode(['flushed' => $flushed, 'sent' => $sent, 'reports' => $reports, 'later' => Mirvo::poll(0.2)]);
PHP;
$r = ['flushed' => true, 'sent' => [], 'reports' => [], 'later' => 0];
foreach ([[['delivered' => [fabric_topic_url($ok), 3], 'refused for good' => [fabric_topic_url($bad), 2],
            'cut body of a 200' => [fabric_topic_url($cut), 1]],
           ['mirvo.async_timeout' => 20, 'mirvo.async_deadline' => 60]],
          [['busy until the deadline' => [fabric_topic_url($busy), 1], 'never reached' => [fabric_base('closed') . '/', 1]],
           ['mirvo.async_deadline' => $valgrind ? 6 : 2]]] as [$targets, $ini]) {
    putenv('TARGETS=' . json_encode($targets));
    $part = in_child($child, $ini + $fast);
    $r = ['flushed' => $r['flushed'] && $part['flushed'], 'sent' => [...$r['sent'], ...$part['sent']],
          'reports' => [...$r['reports'], ...$part['reports']], 'later' => $r['later'] + $part['later']];
}
putenv('TARGETS=' . json_encode(['delivered' => [fabric_topic_url($ok)], 'refused for good' => [fabric_topic_url($bad)],
    'cut body of a 200' => [fabric_topic_url($cut)],
    'busy until the deadline' => [fabric_topic_url($busy)], 'never reached' => [fabric_base('closed') . '/']]));
var_dump($r['flushed'], count($r['reports']), $r['later']);
echo "keys: ", implode(',', array_keys($r['reports'][0])), "\n";
$rows = [];
foreach ($r['reports'] as $report) {
    $ok_types = is_string($report['id']) && is_string($report['topic']) && is_string($report['url'])
        && is_int($report['status']) && is_int($report['curl_errno']) && is_string($report['curl_error'])
        && is_int($report['attempts']) && is_float($report['seconds']) && is_bool($report['delivered']);
    $name = '?';
    foreach (json_decode(getenv('TARGETS'), true) as $target => [$url]) {
        $name = str_starts_with($report['url'], rtrim($url, '/') . '/') ? $target : $name;
    }
    // The last attempt before the deadline has only what is left of it: it may run out of time.
    $last = $name === 'busy until the deadline' && $report['status'] === 0 && $report['curl_errno'] === 28 /* CURLE_OPERATION_TIMEDOUT */
        ? ['status' => 503, 'curl_errno' => 0, 'curl_error' => ''] : $report;
    $rows[] = sprintf("%-23s %s %s status=%d errno=%d error=%s attempts=%s seconds=%s types=%s",
        $name, basename($report['topic']), $report['delivered'] ? 'delivered' : 'failed', $last['status'], $last['curl_errno'],
        $last['curl_error'] === '' ? '""' : 'text', $report['attempts'] > 1 ? 'several' : $report['attempts'],
        $report['seconds'] > 0 && $report['seconds'] < 60 ? 'ok' : $report['seconds'], json_encode($ok_types));
}
sort($rows);
echo implode("\n", $rows), "\n";
// Each topic's URL is its scenario's: the topic is the path of the URL.
$topics = array_map(fn($report) => str_ends_with($report['url'], $report['topic']), $r['reports']);
var_dump(array_unique($topics) === [true]);
// The ids: those getLastMessageId() gave, each once, and what the fabric saw as Idempotency-Key.
$reported = array_column($r['reports'], 'id');
$sent = $r['sent'];
sort($reported);
sort($sent);
$keys = array_map(fn($request) => trim(fabric_header_values($request, 'Idempotency-Key')[0] ?? '', '"'),
                    [...fabric_requests($ok), ...fabric_requests($cut)]);
$delivered_ids = array_column(array_filter($r['reports'], fn($report) => $report['delivered']), 'id');
sort($keys);
sort($delivered_ids);
echo "ids: ", json_encode([
    'as getLastMessageId' => $reported === $sent,
    'distinct' => count(array_unique($reported)) === 8,
    'UUIDv7' => count(preg_grep('/^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/', $reported)) === 8,
    'as Idempotency-Key' => $keys === $delivered_ids,
]), "\n";

echo "--- a callback that throws stops that poll, keeps the rest; the pool goes on\n";
putenv("OK=$ok");
$r = in_child(<<<'PHP'
$seen = [];
Mirvo::onDelivery(function (array $report) use (&$seen) {
    $seen[] = $report['topic'];
    if (count($seen) === 2) {
        throw new RuntimeException('callback failed');
    }
});
$client = transport_client(getenv('OK'));
for ($i = 0; $i < 5; $i++) {
    $client->sendAsync("/x$i", "m$i");
}
$caught = null;
try {
    Mirvo::flush(30.0);
} catch (RuntimeException $e) {
    $caught = $e->getMessage();
}
$after_throw = count($seen);
Mirvo::flush(30.0);
$client->sendAsync('/after', 'after');
Mirvo::flush(30.0);
echo json_encode(['caught' => $caught, 'after_throw' => $after_throw, 'seen' => $seen] + Mirvo::asyncStats());
PHP, $fast);
$topics = array_map(fn($t) => basename($t), $r['seen']);
sort($topics);
var_dump($r['caught'], $r['after_throw'], implode(' ', $topics), $r['delivered'], $r['failed']);

echo "--- a full buffer keeps the newest and counts the dropped\n";
$r = in_child(<<<'PHP'
$seen = [];
Mirvo::onDelivery(function (array $report) use (&$seen) { $seen[] = $report['topic']; });
$client = transport_client(getenv('OK'));
for ($i = 0; $i < 10; $i++) {
    $client->sendAsync("/f$i", "m$i");
    // One at a time, so that the order of their ends is the order of the calls.
    for ($until = microtime(true) + 60; microtime(true) < $until && Mirvo::asyncStats()['delivered'] <= $i;) {
        usleep(2000);
    }
}
for ($until = microtime(true) + 60; microtime(true) < $until && Mirvo::asyncStats()['reports_dropped'] < 7;) {
    usleep(2000);
}
$served = Mirvo::poll(1.0);
echo json_encode(['served' => $served, 'seen' => array_map('basename', $seen), 'dropped' => Mirvo::asyncStats()['reports_dropped']]);
PHP, $fast + ['mirvo.async_report_buffer' => 3]);
echo json_encode($r), "\n";
$info = transport_run_php('<?php phpinfo(INFO_MODULES);', ['mirvo.async_report_buffer' => 3]);
echo preg_match('/^async reports dropped => 0$/m', $info['out']) ? "php --ri row\n" : $info['out'];

echo "--- without a callback nothing is kept; poll returns 0 at once\n";
$r = in_child(<<<'PHP'
$seen = 0;
$client = transport_client(getenv('OK'));
$client->sendAsync('/before', 'm');
Mirvo::flush(30.0);
$started = microtime(true);
$polled = Mirvo::poll(60.0);
$quick = microtime(true) - $started < 20;
Mirvo::onDelivery(function () use (&$seen) { $seen++; });
$late = Mirvo::poll(0.3);
// Cleared again: messages queued meanwhile report nowhere.
Mirvo::onDelivery(null);
$client->sendAsync('/cleared', 'm');
Mirvo::flush(30.0);
Mirvo::onDelivery(function () use (&$seen) { $seen++; });
echo json_encode(['polled' => $polled, 'quick' => $quick, 'late' => $late, 'seen' => $seen, 'after' => Mirvo::poll(0.3)]);
PHP, $fast);
echo json_encode($r), "\n";

echo "--- poll waits for the first report; the request's end serves what is ready\n";
$slow = fabric_scenario(['delay_ms' => 300]);
putenv("SLOW=$slow");
$run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
Mirvo::onDelivery(function (array $report) { echo 'report ', basename($report['topic']), "\n"; });
$client = transport_client(getenv('SLOW'));
$client->sendAsync('/waited', 'm');
$started = microtime(true);
$n = Mirvo::poll(30.0);
printf("poll served %d after %s\n", $n, microtime(true) - $started >= 0.25 ? 'the answer' : 'too short a wait');
$client->sendAsync('/at-end', 'm');
for ($until = microtime(true) + 60; microtime(true) < $until && Mirvo::asyncStats()['delivered'] < 2;) {
    usleep(2000);
}
usleep(2000000); // the report follows the count by microseconds, unless the machine is busy
echo "script done\n";
PHP, $fast);
echo $run['out'], $run['err'];

echo "--- messages adopted from a killed process report in the adopting one\n";
$dir = spool_dir();
$up = fabric_scenario(['keep_alive' => true]);
// Refuses connections until the process is killed: its messages are all still waiting then.
$port = fabric_flaky_port([[0, 600000]]);
putenv('FLAKY=https://127.0.0.1:' . $port . "/s/$up/");
$run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = new Mirvo(getenv('FLAKY'), null, 'adopt-token');
echo microtime(true);
for ($i = 0; $i < 4; $i++) {
    $client->sendAsync("/a$i", "adopted $i");
}
for ($until = microtime(true) + 60; microtime(true) < $until && Mirvo::asyncStats()['waiting'] < 4;) {
    usleep(2000);
}
usleep(3000000); // the adopter's seconds must count from these calls, not from its adoption
posix_kill(getmypid(), SIGKILL);
PHP, $fast + ['mirvo.spool_dir' => $dir] + (extension_loaded('posix') ? [] : ['extension' => 'posix']));
fabric_flaky_up($port);
putenv("UP=$up");
putenv('CALLED=' . trim($run['out']));
$r = in_child(<<<'PHP'
$seen = [];
Mirvo::onDelivery(function (array $report) use (&$seen) {
    $since_call = microtime(true) - (float) getenv('CALLED');
    $from_call = basename($report['topic']) === 'own' || abs($report['seconds'] - $since_call) < 2.0 ? 'from the call' : "{$report['seconds']} s of $since_call";
    $seen[] = basename($report['topic']) . ($report['delivered'] ? ' delivered' : ' failed') . ", $from_call";
});
transport_client(getenv('UP'), 'good', 'adopt-token')->sendAsync('/own', 'own');
fabric_wait(getenv('UP'), 5, 60.0);
for ($t = 0; $t < 100 && count($seen) < 5; $t++) {
    Mirvo::poll(0.5);
}
sort($seen);
echo json_encode($seen);
PHP, $fast + ['mirvo.spool_dir' => $dir, 'mirvo.async_deadline' => 60]);
echo json_encode($r), "\n";
spool_remove_dir($dir);
?>
--EXPECT--
--- one report per message, whatever it came to
bool(true)
int(8)
int(0)
keys: id,topic,url,status,curl_errno,curl_error,attempts,seconds,delivered
busy until the deadline t0 failed status=503 errno=0 error="" attempts=several seconds=ok types=true
cut body of a 200       t0 delivered status=200 errno=56 error=text attempts=1 seconds=ok types=true
delivered               t0 delivered status=200 errno=0 error="" attempts=1 seconds=ok types=true
delivered               t1 delivered status=200 errno=0 error="" attempts=1 seconds=ok types=true
delivered               t2 delivered status=200 errno=0 error="" attempts=1 seconds=ok types=true
never reached           t0 failed status=0 errno=7 error=text attempts=several seconds=ok types=true
refused for good        t0 failed status=400 errno=0 error="" attempts=1 seconds=ok types=true
refused for good        t1 failed status=400 errno=0 error="" attempts=1 seconds=ok types=true
bool(true)
ids: {"as getLastMessageId":true,"distinct":true,"UUIDv7":true,"as Idempotency-Key":true}
--- a callback that throws stops that poll, keeps the rest; the pool goes on
string(15) "callback failed"
int(2)
string(20) "after x0 x1 x2 x3 x4"
int(6)
int(0)
--- a full buffer keeps the newest and counts the dropped
{"served":3,"seen":["f7","f8","f9"],"dropped":7}
php --ri row
--- without a callback nothing is kept; poll returns 0 at once
{"polled":0,"quick":true,"late":0,"seen":0,"after":0}
--- poll waits for the first report; the request's end serves what is ready
report waited
poll served 1 after the answer
script done
report at-end
--- messages adopted from a killed process report in the adopting one
["a0 delivered, from the call","a1 delivered, from the call","a2 delivered, from the call","a3 delivered, from the call","own delivered, from the call"]
