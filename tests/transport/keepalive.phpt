--TEST--
send reuses one kept-alive connection across sends and clients; the request bytes, captures and info stay those of a fresh connection
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

echo "--- 100 sends from three clients, one connection\n";
$id = fabric_scenario(['keep_alive' => true, 'status' => 201, 'body' => 'ok']);
$clients = [transport_client($id), transport_client($id, 'good', 'other-token'), transport_client($id)];
$statuses = [];
$connect_times = [];
for ($i = 0; $i < 100; $i++) {
    $client = $clients[$i % 3];
    $statuses[] = $client->send("/m$i", "message $i", null, ['X-N' => "$i"]);
    $connect_times[] = $client->getLastResponseInfo()['connect_time'];
}
$requests = fabric_requests($id);
var_dump(array_count_values($statuses), count($requests), transport_connection_count($id),
         array_column($requests, 'conn_request') === range(1, 100),
         array_column($requests, 'body') === array_map(fn($i) => "message $i", range(0, 99)));
// Only the first send paid for a connection.
var_dump($connect_times[0] > 0, array_sum(array_slice($connect_times, 1)) === 0.0);
// The head on a reused connection is byte for byte what a new connection carries.
$strip = fn(array $r) => preg_replace(['~^POST /s/\w+/m\d+~', '/^X-N: \d+\r\n/m'], ['POST', ''], $r['head']);
var_dump($strip($requests[0]) === $strip($requests[9]), fabric_header_values($requests[1], 'Authorization'));

echo "--- the trace tells the reuse; the header captures and the body do not change\n";
$id = fabric_scenario(['keep_alive' => true, 'headers' => [['Content-Type', 'text/plain']], 'body' => "reply\0"]);
$client = transport_client($id, 'good', 'secret-capability');
$client->__debug = true;
$traces = [];
foreach (['first', 'second'] as $body) {
    var_dump($client->send("/$body", $body));
    $info = $client->getLastResponseInfo();
    $request = fabric_requests($id)[count($traces)];
    $head = preg_replace('/^(authorization:)[^\r\n]*/mi', '$1 ***', $request['head']);
    $answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: keep-alive\r\n\r\n";
    $traces[] = $client->getDebugOutput();
    var_dump($info['headers_sent'] === $head, $info['headers_recv'] === $answer,
             $client->getLastResponse() === "reply\0",
             str_replace("* Re-using existing connection #0 with host 127.0.0.1\n", '', end($traces)) === $head . $body . $answer . "reply\0");
}
echo $traces[1] === $traces[0] ? "same trace\n" : strstr($traces[1], "\n", true) . "\n";
var_dump(str_contains($traces[1], 'secret'), transport_connection_count($id));
var_dump(array_keys($info) === array_keys($client->getLastResponseInfo()), count($info));

echo "--- an answer with Connection: close ends the kept connection: the next send opens one\n";
$id = fabric_scenario([]);
$client = transport_client($id);
$client->__debug = true;
for ($i = 0; $i < 3; $i++) {
    $client->send('/c', 'm');
    $reused = str_contains($client->getDebugOutput(), 'Re-using');
    $connected = $client->getLastResponseInfo()['connect_time'] > 0;
    echo "reused ", var_export($reused, true), ", connected ", var_export($connected, true), "\n";
}
var_dump(transport_connection_count($id));
?>
--EXPECT--
--- 100 sends from three clients, one connection
array(1) {
  [201]=>
  int(100)
}
int(100)
int(1)
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
array(1) {
  [0]=>
  string(11) "other-token"
}
--- the trace tells the reuse; the header captures and the body do not change
int(200)
bool(true)
bool(true)
bool(true)
bool(true)
int(200)
bool(true)
bool(true)
bool(true)
bool(true)
* Re-using existing connection #0 with host 127.0.0.1
bool(false)
int(1)
bool(true)
int(24)
--- an answer with Connection: close ends the kept connection: the next send opens one
reused true, connected false
reused false, connected true
reused false, connected true
int(3)
