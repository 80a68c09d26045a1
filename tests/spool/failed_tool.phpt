--TEST--
Spool: messages that end undelivered go to the failed-messages file without the token; bin/mirvo-failed lists, shows, retries and removes them
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$dir = spool_dir();
$refusing = fabric_scenario(['status' => 400]);
putenv("SCENARIO=$refusing");
// Two refused by the fabric (400), one that finds no fabric at all.
$run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'), 'good', 'tool-secret-token');
$client->sendAsync('/orders', 'order one', null, ['X-Order' => 'o-1']);
$client->sendAsync('/binary', "\x00\x01\xfe\xff", null, ['X-MV-SCHEMA-VERSION' => '2.0.0']);
transport_client('none', 'closed', 'tool-secret-token')->sendAsync('/lost', 'no fabric');
var_dump(Mirvo::flush(20.0), Mirvo::asyncStats()['failed']);
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_retry' => 'none']); // one attempt each
echo $run['out'], $run['err'];
$bytes = implode('', array_map('file_get_contents', glob("$dir/*")));
echo "files: ", implode(' ', array_map('basename', glob("$dir/*"))), "; token on disk: ",
    json_encode(str_contains($bytes, 'tool-secret-token')), "\n";

$tool = fn(string ...$args) => spool_tool(['--dir=' . $dir, ...$args]);
$list = $tool('list');
// Rows in the order the messages failed, which the three transfers decide: sorted here.
$rows = explode("\n", trim(preg_replace('/^[0-9a-f]{16}  \S+ \S+/m', 'ID  TIME', $list['out'])));
$middle = array_slice($rows, 1, -1);
sort($middle);
echo implode("\n", [$rows[0], ...$middle, end($rows)]), "\nexit {$list['exit']}\n";
preg_match_all('/^([0-9a-f]{16}) .* (\/\w+) /m', $list['out'], $m);
$ids = array_combine($m[2], $m[1]);
$names = [$ids['/orders'] => 'ORDERS', $ids['/binary'] => 'BINARY', $ids['/lost'] => 'LOST'];

foreach ([[$ids['/orders']], [$ids['/binary']], [$ids['/binary'], '--hex'], ['0123456789abcdef']] as $args) {
    $show = $tool('show', ...$args);
    echo "--- show ", count($args) > 1 ? 'binary --hex' : ($args[0] === '0123456789abcdef' ? 'unknown' : 'one'), " (exit {$show['exit']})\n",
        preg_replace(['/^(id|message id|url|taken|first attempt|last attempt): .*$/m', '/fingerprint [0-9a-f]{16}/',
                      '/Idempotency-Key: "[0-9a-f-]{36}"/'],
                     ['$1: …', 'fingerprint …', 'Idempotency-Key: "…"'], $show['out']), $show['err'];
}

// Retry: the token comes from a file or the environment, never from the command line.
$good = fabric_scenario();
$url = rtrim(fabric_topic_url($good), '/');
$token_file = "$dir/../" . basename($dir) . '.token';
file_put_contents($token_file, "tool-secret-token\n");
foreach ([['retry', $ids['/orders'], "--url=$url"], ['retry', 'all', "--url=$url", '--token=tool-secret-token']] as $args) {
    $r = $tool(...$args);
    echo "--- ", strtr(implode(' ', array_slice($args, 0, 2)), $names), " without a token file (exit {$r['exit']}): ", $r['err'];
}
$r = $tool('retry', $ids['/orders'], $ids['/binary'], "--url=$url", "--token-file=$token_file");
echo "--- retry two (exit {$r['exit']})\n", strtr($r['out'], $names);
foreach (fabric_requests($good) as $request) {
    echo str_replace($good, 'XXXX', $request['path']), ' ', json_encode(bin2hex($request['body'])), ' Authorization ',
        json_encode(fabric_header_values($request, 'Authorization')), ' X-Order ', json_encode(fabric_header_values($request, 'X-Order')),
        ' X-MV-SCHEMA-VERSION ', json_encode(fabric_header_values($request, 'X-MV-SCHEMA-VERSION')), "\n";
}
$r = spool_tool(['--dir=' . $dir, 'retry', 'all', '--url=' . fabric_base('closed')], ['MIRVO_CAPABILITY_TOKEN' => 'tool-secret-token']);
echo "--- retry all to a closed port (exit {$r['exit']})\n", strtr($r['out'], $names);
echo "left: ", substr_count($tool('list')['out'], "\n") - 2, "\n";
$r = $tool('remove', 'all');
echo "--- remove all (exit {$r['exit']})\n", strtr($r['out'], $names);
echo $tool('list')['out'], "failed.mq: ", filesize("$dir/failed.mq"), " bytes\n";

echo "--- help, no command, a spool directory that is not there\n";
$help = spool_tool(['--help']);
echo "--help: exit {$help['exit']}, ", strtok($help['out'], "\n"), "\n";
foreach ([[], ['--dir=' . $dir . '/absent', 'list']] as $args) {
    $r = spool_tool($args);
    echo "exit {$r['exit']}: ", str_replace($dir, 'DIR', strtok($r['err'], "\n")), "\n";
}
unlink($token_file);
spool_remove_dir($dir);
?>
--EXPECT--
bool(true)
int(3)
files: failed.mq totals; token on disk: false
ID                LAST ATTEMPT                 BYTES  TRY  TOPIC                           REASON
ID  TIME         4    1  /binary                         HTTP 400
ID  TIME         9    1  /lost                           error 7: Couldn't connect to server
ID  TIME         9    1  /orders                         HTTP 400
3 failed message(s)
exit 0
--- show one (exit 0)
id: …
message id: …
url: …
topic:         /orders
reason:        HTTP 400
answer:        "{\"status\":\"accepted\"}"
attempts:      1
taken: …
first attempt: …
last attempt: …
headers:
  Authorization: (not stored; token fingerprint …)
  X-MV-SCHEMA-VERSION: 1.0.0
  Content-Type: avro/binary
  X-Order: o-1
  Idempotency-Key: "…"
body:          9 bytes
order one
--- show one (exit 0)
id: …
message id: …
url: …
topic:         /binary
reason:        HTTP 400
answer:        "{\"status\":\"accepted\"}"
attempts:      1
taken: …
first attempt: …
last attempt: …
headers:
  Authorization: (not stored; token fingerprint …)
  Content-Type: avro/binary
  X-MV-SCHEMA-VERSION: 2.0.0
  Idempotency-Key: "…"
body:          4 bytes
00000000  00 01 fe ff                                      ....
--- show binary --hex (exit 0)
id: …
message id: …
url: …
topic:         /binary
reason:        HTTP 400
answer:        "{\"status\":\"accepted\"}"
attempts:      1
taken: …
first attempt: …
last attempt: …
headers:
  Authorization: (not stored; token fingerprint …)
  Content-Type: avro/binary
  X-MV-SCHEMA-VERSION: 2.0.0
  Idempotency-Key: "…"
body:          4 bytes
00000000  00 01 fe ff                                      ....
--- show unknown (exit 1)
no failed message 0123456789abcdef
--- retry ORDERS without a token file (exit 1): mirvo-failed: give their capability tokens with --token-file=FILE or MIRVO_CAPABILITY_TOKEN
--- retry all without a token file (exit 2): mirvo-failed: unknown option --token (give the token in a file or MIRVO_CAPABILITY_TOKEN)
--- retry two (exit 0)
ORDERS delivered: HTTP 200
BINARY delivered: HTTP 200
/s/XXXX/orders "6f72646572206f6e65" Authorization ["tool-secret-token"] X-Order ["o-1"] X-MV-SCHEMA-VERSION ["1.0.0"]
/s/XXXX/binary "0001feff" Authorization ["tool-secret-token"] X-Order [] X-MV-SCHEMA-VERSION ["2.0.0"]
--- retry all to a closed port (exit 1)
LOST still failed: no answer
left: 1
--- remove all (exit 0)
LOST removed
ID                LAST ATTEMPT                 BYTES  TRY  TOPIC                           REASON
0 failed message(s)
failed.mq: 8 bytes
--- help, no command, a spool directory that is not there
--help: exit 0, usage: mirvo-failed [--dir=DIR] list
exit 2: mirvo-failed: no command
exit 2: mirvo-failed: the spool directory DIR/absent does not exist
