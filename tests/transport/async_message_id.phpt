--TEST--
sendAsync message id: a UUIDv7 per message, getLastMessageId, the same Idempotency-Key on every attempt, none for send, the caller's own key, the setting, fork
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--INI--
mirvo.async_backoff=0.05
mirvo.async_backoff_max=0.2
--FILE--
<?php
require __DIR__ . '/../transport.inc';

const UUID7 = '/^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/';
function id_ms(string $id): int
{
    return hexdec(substr(str_replace('-', '', $id), 0, 12));
}
function keys_of(string $scenario): array
{
    return array_map(fn($r) => fabric_header_values($r, 'Idempotency-Key'), fabric_requests($scenario));
}

echo "--- one id per message, time-ordered, sent as the key\n";
$id = fabric_scenario([]);
$client = transport_client($id);
var_dump($client->getLastMessageId());
$before = (int) floor(microtime(true) * 1000);
$ids = [];
for ($i = 0; $i < 50; $i++) {
    $client->sendAsync("/m$i", "m$i");
    $ids["m$i"] = $client->getLastMessageId();
}
$after = (int) ceil(microtime(true) * 1000);
var_dump(fabric_wait($id, 50), count(array_unique($ids)));
var_dump(count(preg_grep(UUID7, $ids)));
$ms = array_map('id_ms', $ids);
$ms = array_values($ms);
var_dump(min($ms) >= $before && max($ms) <= $after, $ms === array_sort_copy($ms));
$by_body = [];
foreach (fabric_requests($id) as $r) {
    $by_body[$r['body']] = fabric_header_values($r, 'Idempotency-Key');
}
$expected = array_map(fn($v) => ["\"$v\""], $ids);
ksort($by_body);
ksort($expected);
var_dump($by_body === $expected);
function array_sort_copy(array $a): array
{
    sort($a);
    return $a;
}

echo "--- every attempt of a message carries its key\n";
$retried = fabric_scenario(['status' => 503, 'times' => 2, 'then' => []]);
$client = transport_client($retried);
$client->sendAsync('/r', 'r');
$key = $client->getLastMessageId();
var_dump(Mirvo::flush(30.0), keys_of($retried) === array_fill(0, 3, ["\"$key\""]));

echo "--- send has none; a refused sendAsync leaves none; the caller's own key wins\n";
$sync = fabric_scenario([]);
transport_client($sync)->send('/s', 's');
var_dump(keys_of($sync));
var_dump($client->sendAsync('/x', 'x', null, ['X-Bad' => "a\r\nb"]), $client->getLastMessageId());
$own = fabric_scenario([]);
$client = transport_client($own);
$client->sendAsync('/o', 'o', null, ['idempotency-key' => '"mine"']);
var_dump(Mirvo::flush(30.0), keys_of($own), preg_match(UUID7, $client->getLastMessageId()));

echo "--- mirvo.async_idempotency_key = Off sends no key, the id is still there\n";
putenv('SCENARIO=' . $off = fabric_scenario([]));
$run = transport_run_php(<<<'PHP'
<?php
require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
$client->sendAsync('/n', 'n');
echo json_encode([Mirvo::flush(30.0), $client->getLastMessageId()]);
PHP, ['mirvo.async_idempotency_key' => 'Off']);
[$flushed, $last] = json_decode($run['out'], true) ?? [null, null];
var_dump($flushed, preg_match(UUID7, (string) $last), keys_of($off), $run['err']);

echo "--- a forked child draws ids of its own\n";
if (!function_exists('pcntl_fork')) {
    echo "no pcntl\n";
} else {
    putenv('SCENARIO=' . $forked = fabric_scenario([]));
    $run = transport_run_php(<<<'PHP'
<?php
require dirname(getenv('TRANSPORT_INC')) . '/async.inc';
$client = transport_client(getenv('SCENARIO'));
$client->sendAsync('/p', 'before');
Mirvo::flush(30.0);
$pipe = tempnam(sys_get_temp_dir(), 'mid');
$pid = pcntl_fork();
$client->sendAsync('/p', $pid === 0 ? 'child' : 'parent');
if ($pid === 0) {
    file_put_contents($pipe, $client->getLastMessageId());
    Mirvo::flush(30.0);
    async_child_exit(0);
}
pcntl_waitpid($pid, $status);
echo json_encode([$client->getLastMessageId(), file_get_contents($pipe), Mirvo::flush(30.0)]);
unlink($pipe);
PHP);
    [$parent, $child] = json_decode($run['out'], true) ?? [null, null];
    // Without a new seed the child's generator continues the parent's: the same random bits.
    var_dump(fabric_wait($forked, 3), substr($parent, 15) !== substr($child, 15), $run['err']);
}
?>
--EXPECTF--
--- one id per message, time-ordered, sent as the key
NULL
int(50)
int(50)
int(50)
bool(true)
bool(true)
bool(true)
--- every attempt of a message carries its key
bool(true)
bool(true)
--- send has none; a refused sendAsync leaves none; the caller's own key wins
array(1) {
  [0]=>
  array(0) {
  }
}

Warning: Mirvo::sendAsync(): header "X-Bad" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
NULL
bool(true)
array(1) {
  [0]=>
  array(1) {
    [0]=>
    string(6) ""mine""
  }
}
int(1)
--- mirvo.async_idempotency_key = Off sends no key, the id is still there
bool(true)
int(1)
array(1) {
  [0]=>
  array(0) {
  }
}
string(0) ""
--- a forked child draws ids of its own
int(3)
bool(true)
string(0) ""
