--TEST--
Spool: no Authorization value is written to the spool in clear, the module's token or a caller's, whatever the case of the header's name; elements whose names differ only in case are one field, and one line goes out
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$cases = [
    'module token'            => [],
    'caller Authorization'    => ['Authorization' => 'caller-secret-a'],
    'caller, lower case'      => ['authorization' => 'caller-secret-b'],
    'two differing in case'   => ['Authorization' => 'caller-secret-c', 'authorization' => 'caller-secret-d'],
    'three among others'      => ['AUTHORIZATION' => 'caller-secret-e', 'X-Other' => 'o', 'Authorization' => 'caller-secret-f'],
];
$dir = spool_dir();
// Refused by the fabric: each message ends in the failed-messages file, after its pending
// record in a segment.
$refusing = fabric_scenario(['status' => 400]);
putenv("SCENARIO=$refusing");
putenv('CASES=' . json_encode($cases));
$run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'), 'good', 'module-secret');
$i = 0;
foreach (json_decode(getenv('CASES'), true) as $headers) {
    $client->sendAsync('/async' . $i, 'm', null, $headers);
    $client->send('/sync' . $i++, 'm', null, $headers);
}
echo json_encode(Mirvo::flush(30.0) ? Mirvo::asyncStats()['failed'] : 'not flushed'), "\n";
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_retry' => 'none']);
echo "failed: ", $run['out'], $run['err'];
$sent = [];
foreach (fabric_requests($refusing) as $request) {
    $sent[basename($request['path'])] = fabric_header_values($request, 'Authorization');
}
$bytes = implode('', array_map('file_get_contents', glob("$dir/*")));
$i = 0;
foreach ($cases as $name => $headers) {
    $secrets = ['module-secret', ...array_values(array_filter($headers, fn($k) => strcasecmp($k, 'Authorization') === 0, ARRAY_FILTER_USE_KEY))];
    printf("%-22s async %s, send %s; in the spool: %s\n", $name, json_encode($sent["async$i"] ?? null),
        json_encode($sent["sync$i"] ?? null), json_encode(array_values(array_filter($secrets, fn($s) => str_contains($bytes, $s)))));
    ++$i;
}
echo "failed.mq written: ", json_encode(is_file("$dir/failed.mq") && filesize("$dir/failed.mq") > 8), "\n";
spool_remove_dir($dir);
?>
--EXPECT--
failed: 5
module token           async ["module-secret"], send ["module-secret"]; in the spool: []
caller Authorization   async ["caller-secret-a"], send ["caller-secret-a"]; in the spool: []
caller, lower case     async ["caller-secret-b"], send ["caller-secret-b"]; in the spool: []
two differing in case  async ["caller-secret-d"], send ["caller-secret-d"]; in the spool: []
three among others     async ["caller-secret-f"], send ["caller-secret-f"]; in the spool: []
failed.mq written: true
