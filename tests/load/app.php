<?php
// One request of the threaded-server load test: a client, an encode/decode round trip, the
// same against known bytes under a few of 80 schemas (more than the schema cache of a thread
// holds by default, so entries are evicted and parsed again on every thread), one
// synchronous send of the record and one asynchronous send of a checksummed string, whose
// delivery report this request waits for.
const SCHEMA = '{"type":"record","name":"LoadProbe","fields":[
  {"name":"id","type":"string"},{"name":"seq","type":"long"},{"name":"sum","type":"string"},
  {"name":"tags","type":{"type":"array","items":"string"}},{"name":"note","type":["null","string"]}]}';

$id = bin2hex(random_bytes(12));
$record = ['id' => $id, 'seq' => hrtime(true), 'sum' => sha1($id), 'tags' => ['load', 'zts'], 'note' => null];

$client = new Mirvo($_SERVER['MIRVO_LOAD_FABRIC'], 'fabric-token', 'capability-token');
$bytes = $client->encode((object) $record, SCHEMA);
$back = $bytes === false ? false : $client->decode($bytes, SCHEMA);
if ($back === false || (array) $back != $record) {
    http_response_code(500);
    exit("round trip failed\n");
}
// The variants differ in the fixed type's size: a schema mistaken for another does not give
// these bytes.
for ($k = 0; $k < 6; $k++) {
    $i = random_int(0, 79);
    $variant = '{"type":"record","name":"Probe' . $i . '","fields":[{"name":"n","type":"int"},'
        . '{"name":"f","type":{"type":"fixed","name":"F","size":' . $i . '}}]}';
    $probe = ['n' => $i % 60, 'f' => str_repeat(chr(97 + $i % 26), $i)];
    $bytes = $client->encode($k % 2 ? $probe : (object) $probe, $variant);
    if ($bytes !== chr(2 * ($i % 60)) . $probe['f'] || $client->decode($bytes, $variant) != (object) $probe) {
        http_response_code(500);
        exit("schema variant $i: wrong bytes or values\n");
    }
}
$status = $client->send('/sync', $record, SCHEMA);
// Reports are the queuing thread's: this request's poll must get its own message's report and
// none of the messages other threads of the process queue meanwhile.
$reports = [];
Mirvo::onDelivery(function (array $report) use (&$reports) {
    $reports[] = $report;
});
$queued = $client->sendAsync('/async', "id=$id;sum=" . sha1($id));
if ($status !== 200 || $queued !== 0) {
    http_response_code(502);
    exit("send failed: " . var_export($status, true) . ' ' . var_export($queued, true) . "\n");
}
$message = $client->getLastMessageId();
for ($end = microtime(true) + 30; $reports === [] && microtime(true) < $end;) {
    Mirvo::poll(1.0);
}
Mirvo::poll(); // a report that is not this request's would be waiting by now
$got = array_map(fn($r) => [$r['id'], $r['url'], $r['delivered']], $reports);
$url = rtrim($_SERVER['MIRVO_LOAD_FABRIC'], '/') . '/async';
if ($got !== [[$message, $url, true]]) {
    http_response_code(500);
    exit("reports: expected only $message to $url, delivered; got " . json_encode($got) . "\n");
}
echo "ok\n";
