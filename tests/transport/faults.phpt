--TEST--
send: a fabric that drops, resets, delays, stalls or sends 20 MB; topics the URL cannot carry; huge header lines
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--INI--
; one attempt: what is checked here is each attempt (and exit does not wait out retries)
mirvo.async_retry=none
--FILE--
<?php
require __DIR__ . '/../transport.inc';

echo "--- answers that go wrong: the status is what arrived, the body what arrived\n";
$plans = [
    'refused'             => null,
    'broken handshake'    => null,
    'dropped'             => ['drop' => true],
    'reset, no answer'    => ['drop_reset' => true],
    'reset mid-body'      => ['body' => str_repeat('r', 5000), 'reset_after_bytes' => 100],
    'delayed 700 ms'      => ['delay_ms' => 700, 'body' => 'late'],
    'stalled after head'  => ['stall_after_headers_ms' => 500, 'body' => 'stalled'],
    'no Content-Length'   => ['headers' => [['Transfer-Encoding', 'chunked']], 'body' => "5\r\nchunk\r\n0\r\n\r\n"],
];
foreach ($plans as $name => $plan) {
    $which = ['refused' => 'closed', 'broken handshake' => 'badtls'][$name] ?? 'good';
    $id = fabric_scenario($plan ?? []);
    $client = transport_client($id, $which);
    $started = microtime(true);
    $status = $client->send('/t', 'm');
    $took = microtime(true) - $started;
    $info = $client->getLastResponseInfo();
    $waits = (($plan['delay_ms'] ?? 0) + ($plan['stall_after_headers_ms'] ?? 0)) / 1000;
    printf("%-19s status %d, body %s, info %d keys, curl_errno %d%s\n", $name, $status,
           var_export(substr($client->getLastResponse(), 0, 12), true) . '/' . strlen($client->getLastResponse()),
           count($info), $info['curl_errno'], $waits ? ($took >= $waits && $info['total_time'] >= $waits ? ', waited' : ', did not wait') : '');
}

echo "--- a 20 MB answer, with and without the trace\n";
$size = 20 * 1024 * 1024;
$id = fabric_scenario(['body_size' => $size]);
$client = transport_client($id);
// Whole answers are the point, not their speed: a limit no slow machine reaches.
$client->__timeout = 600;
var_dump($client->send('/big', 'm'), $client->getLastResponse() === fabric_pattern($size),
         $client->getLastResponseInfo()['size_download'] === (float) $size);
$client->__debug = true;
var_dump($client->send('/big', 'm'), strlen($client->getDebugOutput()) > $size,
         str_ends_with($client->getDebugOutput(), substr(fabric_pattern($size), -1000)));

echo "--- topics the URL cannot carry: status 0, nothing sent\n";
$id = fabric_scenario([]);
$client = transport_client($id);
foreach (['/with space', "/tab\there", "/line\nbreak", "/cr\rhere", "/del\x7f", "/nul\0after"] as $topic) {
    $status = $client->send($topic, 'm');
    $url = $client->getLastResponseInfo()['url'];
    printf("%-16s status %d, info url %s\n", addcslashes($topic, "\0..\37\177"), $status,
           $url === rtrim(fabric_topic_url($id), '/') . $topic ? 'as composed' : var_export($url, true));
    var_dump($client->sendAsync($topic, 'm'));
}
Mirvo::flush(30.0); // every attempt made
var_dump(fabric_count($id));

echo "--- huge header values and many header lines go out whole; libcurl refuses a head over 1 MiB\n";
$id = fabric_scenario([]);
$big = str_repeat('v', 512 * 1024);
$many = [];
for ($i = 0; $i < 2000; $i++) {
    $many["X-H$i"] = "value $i";
}
var_dump(transport_client($id)->send('/t', 'm', null, ['X-Big' => $big] + $many));
$request = transport_only_request($id);
var_dump(fabric_header_values($request, 'X-Big') === [$big], fabric_header_values($request, 'X-H1999'), count($request['headers']));
$id = fabric_scenario([]);
var_dump(transport_client($id)->send('/t', 'm', null, ['X-Huge' => str_repeat('v', 1024 * 1024)]), fabric_count($id));
?>
--EXPECTF--
--- answers that go wrong: the status is what arrived, the body what arrived
refused             status 0, body ''/0, info 21 keys, curl_errno 7
broken handshake    status 0, body ''/0, info 21 keys, curl_errno 35
dropped             status 0, body ''/0, info 21 keys, curl_errno 52
reset, no answer    status 0, body ''/0, info 21 keys, curl_errno 56
reset mid-body      status 200, body 'rrrrrrrrrrrr'/100, info 22 keys, curl_errno 56
delayed 700 ms      status 200, body 'late'/4, info 22 keys, curl_errno 0, waited
stalled after head  status 200, body 'stalled'/7, info 22 keys, curl_errno 0, waited
no Content-Length   status 200, body 'chunk'/5, info 21 keys, curl_errno 0
--- a 20 MB answer, with and without the trace
int(200)
bool(true)
bool(true)
int(200)
bool(true)
bool(true)
--- topics the URL cannot carry: status 0, nothing sent
/with space      status 0, info url as composed
int(0)
/tab\there       status 0, info url as composed
int(0)
/line\nbreak     status 0, info url as composed
int(0)
/cr\rhere        status 0, info url as composed
int(0)
/del\177         status 0, info url as composed
int(0)
/nul\000after    status 0, info url ''
int(0)
int(0)
--- huge header values and many header lines go out whole; libcurl refuses a head over 1 MiB
int(200)
bool(true)
array(1) {
  [0]=>
  string(10) "value 1999"
}
int(2007)
int(0)
int(0)
