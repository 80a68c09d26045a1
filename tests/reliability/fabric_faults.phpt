--TEST--
Fabric faults at scale: a 50 MB answer, 1,000 response headers, an answer that stalls after its head
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--INI--
memory_limit=256M
--FILE--
<?php
require __DIR__ . '/../transport.inc';

echo "--- 50 MB answer: captured whole, then replaced by the next answer\n";
$size = 50 * 1024 * 1024;
$id = fabric_scenario(['body_size' => $size]);
$client = transport_client($id);
// The whole transfer within the default time limit is not the point: a limit no slow
// machine reaches.
$client->__timeout = 600;
var_dump($client->send('/big', 'm'));
$body = $client->getLastResponse();
var_dump(strlen($body) === $size, md5($body) === md5(fabric_pattern($size)),
         $client->getLastResponseInfo()['size_download'] === (float) $size);
unset($body);
$small = fabric_scenario(['body' => 'small']);
$next = transport_client($small);
var_dump($next->send('/small', 'm'), $next->getLastResponse());

echo "--- 1,000 response headers, with the trace on\n";
$id = fabric_scenario(['extra_header_count' => 1000, 'body' => 'many headers']);
$client = transport_client($id);
$client->__debug = true;
var_dump($client->send('/h', 'm'), $client->getLastResponse());
$head = $client->getLastResponseInfo()['headers_recv'];
var_dump(substr_count($head, "\r\nX-Pad-"), str_contains($head, "X-Pad-999:"),
         $client->getLastResponseInfo()['header_size'] === strlen($head));

echo "--- an answer that stalls 2 s after its head: the synchronous send waits it out\n";
$id = fabric_scenario(['stall_after_headers_ms' => 2000, 'body' => 'after the stall']);
$client = transport_client($id);
$started = microtime(true);
$status = $client->send('/stall', 'm');
$took = microtime(true) - $started;
var_dump($status, $client->getLastResponse(), $took >= 2.0, $took < 10.0);
?>
--EXPECT--
--- 50 MB answer: captured whole, then replaced by the next answer
int(200)
bool(true)
bool(true)
bool(true)
int(200)
string(5) "small"
--- 1,000 response headers, with the trace on
int(200)
string(12) "many headers"
int(1000)
bool(true)
bool(true)
--- an answer that stalls 2 s after its head: the synchronous send waits it out
int(200)
string(15) "after the stall"
bool(true)
bool(true)
