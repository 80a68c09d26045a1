--TEST--
send with __debug: the raw trace, the header captures, the Authorization value masked, debug off/on rules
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

function masked(string $head): string
{
    return preg_replace('/^(authorization:)[^\r\n]*/mi', '$1 ***', $head);
}

echo "--- the trace is the request head (masked), the body, the response head and body\n";
$id = fabric_scenario(['status' => 202, 'headers' => [['Content-Type', 'text/plain'], ['X-Answer', 'yes']], 'body' => "answer\0bytes"]);
$client = transport_client($id, 'good', 'secret-capability');
$client->__debug = true;
$body = "request body\r\nAuthorization: not a header\r\n";
// The caller's authorization line replaces the client's token line; masked all the same.
var_dump($client->send('/debug', $body, null, ['authorization' => 'caller-secret', 'X-After' => 'a']));
$request = transport_only_request($id);
$info = $client->getLastResponseInfo();
$response_head = "HTTP/1.1 202 Accepted\r\nContent-Type: text/plain\r\nX-Answer: yes\r\nContent-Length: 12\r\nConnection: close\r\n\r\n";
var_dump($info['headers_sent'] === masked($request['head']),
         $info['headers_recv'] === $response_head,
         $client->getDebugOutput() === masked($request['head']) . $body . $response_head . "answer\0bytes",
         array_slice(array_keys($info), -4, 2));
echo preg_replace('/^Host: .*\r\n/m', '', $info['headers_sent']);
var_dump(str_contains($client->getDebugOutput(), 'secret'), $request['body'] === $body,
         fabric_header_values($request, 'Authorization'));

echo "--- a token that straddles libcurl's 64 KiB pieces of a long head stays hidden\n";
$id = fabric_scenario([]);
$client = transport_client($id, 'good', 'secret-capability');
$client->__debug = true;
// Bytes before "Authorization:": request line up to the topic, its end, Host and Accept lines.
$before = strlen("POST /s/$id") + strlen(" HTTP/1.1\r\n") + strlen('Host: 127.0.0.1:' . fabric_port() . "\r\n") + strlen("Accept: */*\r\n");
foreach ([3, 14, 15, 20, 31] as $into) {
    $client->send('/' . str_repeat('t', 65536 - $before - $into - 1), 'm');
    $sent = $client->getLastResponseInfo()['headers_sent'];
    $head = fabric_requests($id)[0]['head'];
    fabric_control('DELETE', "/requests/$id");
    printf("%2d bytes in: at %d, masked %s, secret in trace %s\n", $into, strpos($head, 'Authorization:'),
           var_export($sent === masked($head), true), var_export(str_contains($client->getDebugOutput(), 'secret'), true));
}

echo "--- debug off after on: no header keys, the captures keep the earlier trace\n";
$id = fabric_scenario(['body' => 'first']);
$client = transport_client($id);
$client->__debug = true;
$client->send('/one', 'm');
$trace = $client->getDebugOutput();
$client->__debug = false;
$client->send('/two', 'm');
$info = $client->getLastResponseInfo();
var_dump(isset($info['headers_recv']), isset($info['headers_sent']), count($info),
         $client->getDebugOutput() === $trace, str_contains($trace, '/one'));

echo "--- an asynchronous send with debug on touches nothing\n";
$client->__debug = true;
var_dump($client->sendAsync('/three', 'm'), fabric_wait($id, 3));
var_dump($client->getDebugOutput() === $trace, $client->getLastResponseInfo() === $info);

echo "--- debug on, fabric unreachable: status 0, empty header captures, the trace is why\n";
$client = new Mirvo(fabric_base('closed'), 'ft', 'tok');
$client->__debug = true;
var_dump($client->send('/t', 'm'));
$info = $client->getLastResponseInfo();
var_dump($info['headers_recv'], $info['headers_sent'], $client->getDebugOutput());
?>
--EXPECTF--
--- the trace is the request head (masked), the body, the response head and body
int(202)
bool(true)
bool(true)
bool(true)
array(2) {
  [0]=>
  string(12) "headers_recv"
  [1]=>
  string(12) "headers_sent"
}
POST /s/%s/debug HTTP/1.1
Accept: */*
X-MV-SCHEMA-VERSION: 1.0.0
Content-Type: avro/binary
authorization: ***
X-After: a
Content-Length: 43

bool(false)
bool(true)
array(1) {
  [0]=>
  string(13) "caller-secret"
}
--- a token that straddles libcurl's 64 KiB pieces of a long head stays hidden
 3 bytes in: at 65533, masked true, secret in trace false
14 bytes in: at 65522, masked true, secret in trace false
15 bytes in: at 65521, masked true, secret in trace false
20 bytes in: at 65516, masked true, secret in trace false
31 bytes in: at 65505, masked true, secret in trace false
--- debug off after on: no header keys, the captures keep the earlier trace
bool(false)
bool(false)
int(22)
bool(true)
bool(true)
--- an asynchronous send with debug on touches nothing
int(0)
int(3)
bool(true)
bool(true)
--- debug on, fabric unreachable: status 0, empty header captures, the trace is why
int(0)
string(0) ""
string(0) ""
string(%d) "* curl error 7: Failed to connect to 127.0.0.1 port %d after %d ms: Couldn't connect to server
"
