--TEST--
A kept connection that the fabric closed (idle time-out, or after N requests without warning) is replaced: every send succeeds and arrives exactly once
--CONFLICTS--
all
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

function arrived_once(string $id, array $bodies): string
{
    $got = array_column(fabric_requests($id), 'body');
    sort($got);
    sort($bodies);
    return $got === $bodies ? 'each once' : 'arrived: ' . json_encode(array_count_values($got));
}

echo "--- the fabric closes connections idle for 1.5 s\n";
$id = fabric_scenario(['keep_alive' => true, 'idle_close_ms' => 1500]);
$client = transport_client($id);
$client->__debug = true;
$sent = $statuses = $heads = [];
// The fabric's log is read once all are sent: a control request between two sends would let a
// busy fabric's idle time run out where the script paused for nothing.
foreach ($pauses = [0, 3.5, 0, 3.5, 3.5, 0] as $i => $pause) {
    usleep((int) ($pause * 1e6));
    $sent[] = $body = "idle $i";
    $statuses[] = $client->send('/idle', $body);
    $heads[] = $client->getLastResponseInfo()['headers_sent'];
}
$previous = null;
foreach (fabric_requests($id) as $i => $request) {
    // The head that got the answer, whether or not libcurl first tried the closed connection.
    $head = preg_replace('/^(authorization:)[^\r\n]*/mi', '$1 ***', $request['head']);
    printf("after %.1f s: %d, %s, head captured %s\n", $pauses[$i], $statuses[$i],
           $request['conn'] === $previous ? 'same connection' : 'new connection',
           var_export($heads[$i] === $head, true));
    $previous = $request['conn'];
}
echo arrived_once($id, $sent), ', ', transport_connection_count($id), " connections\n";

echo "--- the fabric closes every connection after its 3rd request, answering keep-alive\n";
// Each part on a listener of its own: what the part before kept is not in the way.
$id = fabric_scenario(['keep_alive' => true, 'close_after_requests' => 3]);
$client = transport_client($id, 'wronghost');
$client->__sslchecks = 0;
$sent = $statuses = [];
for ($i = 0; $i < 20; $i++) {
    $sent[] = $body = "n $i";
    $statuses[] = $client->send('/n', $body);
}
$requests = fabric_requests($id);
echo json_encode(array_count_values($statuses)), ', ', arrived_once($id, $sent), ', ',
     transport_connection_count($id), " connections, at most ", max(array_column($requests, 'conn_request')),
     " requests on one\n";
var_dump(array_slice(array_column($requests, 'conn_request'), 0, 7));

echo "--- the fabric closes a kept connection after reading the request, before any answer\n";
// libcurl sends a request that died on a reused connection before any answer once more, on a
// new connection: the fabric then holds it twice (the documented exception to "at most once").
$keep = fabric_scenario(['keep_alive' => true]);
$drop = fabric_scenario(['drop' => true]);
$client = transport_client($keep, 'selfsigned');
$client->__sslchecks = 0;
$client->send('/keep', 'opens');
$client = transport_client($drop, 'selfsigned');
$client->__sslchecks = 0;
var_dump($client->send('/drop', 'dropped'), fabric_count($drop),
         transport_connections($drop)[0] === transport_connections($keep)[0]);
?>
--EXPECT--
--- the fabric closes connections idle for 1.5 s
after 0.0 s: 200, new connection, head captured true
after 3.5 s: 200, new connection, head captured true
after 0.0 s: 200, same connection, head captured true
after 3.5 s: 200, new connection, head captured true
after 3.5 s: 200, new connection, head captured true
after 0.0 s: 200, same connection, head captured true
each once, 4 connections
--- the fabric closes every connection after its 3rd request, answering keep-alive
{"200":20}, each once, 7 connections, at most 3 requests on one
array(7) {
  [0]=>
  int(1)
  [1]=>
  int(2)
  [2]=>
  int(3)
  [3]=>
  int(1)
  [4]=>
  int(2)
  [5]=>
  int(3)
  [6]=>
  int(1)
}
--- the fabric closes a kept connection after reading the request, before any answer
int(0)
int(2)
bool(true)
