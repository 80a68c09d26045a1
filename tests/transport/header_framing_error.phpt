--TEST--
send/sendAsync: a caller's header that frames the message or steers the connection, or whose name is not a field name, is refused (warning, false, nothing sent, rejected); Host and token names go out
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// The body is itself a request: a Content-Length of 0 would end the message before it, and
// the fabric would read it as a second request on the same connection.
$id = fabric_scenario(['keep_alive' => true]);
$smuggled = "POST /s/$id/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
$cases = [
    'Content-Length' => ['Content-Length' => '0'],
    'lower case' => ['content-length' => '0'],
    'spaces around' => [' Content-Length ' => '0'],
    'empty value' => ['Content-Length' => ''],
    'Transfer-Encoding' => ['X-Fine' => 'ok', 'TRANSFER-ENCODING' => 'chunked'],
    'Connection' => ['Connection' => 'close'],
    'Keep-Alive' => ['Keep-Alive' => 'timeout=1'],
    'Upgrade' => ['Upgrade' => 'h2c'],
    'TE' => ['te' => 'trailers'],
    'Trailer' => ['Trailer' => 'X-Sum'],
    'colon in the name' => ['X-A: b' => 'c'],
    'space in the name' => ['X A' => 'c'],
    'tab after the name' => ["X-A\t" => 'c'],
    'control byte' => ["X-\x01" => 'c'],
    'not ASCII' => ["X-\xc3\xa9" => 'c'],
    'empty name' => ['' => 'c'],
];
foreach ($cases as $name => $headers) {
    $client = transport_client($id);
    $before = Mirvo::asyncStats()['rejected'];
    echo "$name:\n";
    $sync = $client->send('/orders', $smuggled, null, $headers);
    $async = $client->sendAsync('/orders', $smuggled, null, $headers);
    printf("  send %s, sendAsync %s, rejected +%d\n", var_export($sync, true), var_export($async, true),
        Mirvo::asyncStats()['rejected'] - $before);
}
Mirvo::flush(5.0);
echo 'fabric: ', fabric_wait($id, 1, 0.3), " requests\n";

echo "--- sent: the caller's Host (a fabric addressed by IP serves a name), a name of every token character\n";
$id = fabric_scenario([]);
$token_name = "X-!#$%&'*+.^_`|~09az";
var_dump(transport_client($id)->send('/t', 'm', null, ['Host' => 'fabric.example', $token_name => 'v']));
$request = transport_only_request($id);
var_dump(fabric_header_values($request, 'Host'), fabric_header_values($request, $token_name), $request['body']);
?>
--EXPECTF--
Content-Length:

Warning: Mirvo::send(): header "Content-Length" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "Content-Length" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
lower case:

Warning: Mirvo::send(): header "content-length" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "content-length" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
spaces around:

Warning: Mirvo::send(): header " Content-Length " frames the message or steers the connection, which the module does; nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header " Content-Length " frames the message or steers the connection, which the module does; nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
empty value:

Warning: Mirvo::send(): header "Content-Length" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "Content-Length" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
Transfer-Encoding:

Warning: Mirvo::send(): header "TRANSFER-ENCODING" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "TRANSFER-ENCODING" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
Connection:

Warning: Mirvo::send(): header "Connection" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "Connection" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
Keep-Alive:

Warning: Mirvo::send(): header "Keep-Alive" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "Keep-Alive" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
Upgrade:

Warning: Mirvo::send(): header "Upgrade" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "Upgrade" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
TE:

Warning: Mirvo::send(): header "te" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "te" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
Trailer:

Warning: Mirvo::send(): header "Trailer" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "Trailer" frames the message or steers the connection, which the module does; nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
colon in the name:

Warning: Mirvo::send(): header "X-A: b" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "X-A: b" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
space in the name:

Warning: Mirvo::send(): header "X A" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "X A" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
tab after the name:

Warning: Mirvo::send(): header "X-A\t" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "X-A\t" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
control byte:

Warning: Mirvo::send(): header "X-\001" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "X-\001" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
not ASCII:

Warning: Mirvo::send(): header "X-\303\251" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "X-\303\251" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
empty name:

Warning: Mirvo::send(): header "" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d

Warning: Mirvo::sendAsync(): header "" is not a field name (letters, digits and !#$%&'*+-.^_`|~ only); nothing was sent in %s on line %d
  send false, sendAsync false, rejected +1
fabric: 0 requests
--- sent: the caller's Host (a fabric addressed by IP serves a name), a name of every token character
int(200)
array(1) {
  [0]=>
  string(14) "fabric.example"
}
array(1) {
  [0]=>
  string(1) "v"
}
string(1) "m"
