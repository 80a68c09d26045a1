--TEST--
send: the request on the wire (request line, header lines in order, body bytes, URL rule)
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// Head of the request as sent, without the Host line (its port varies).
function sent_head(array $request): string
{
    return preg_replace('/^Host: .*\r\n/m', '', $request['head']);
}

$id = fabric_scenario([]);
$client = transport_client($id);

echo "--- the whole head, string body with NUL bytes\n";
var_dump($client->send('/orders', "\0a\0b\0"));
$request = transport_only_request($id);
echo sent_head($request);
var_dump(bin2hex($request['body']));

echo "--- header list by case\n";
$cases = [
    'no headers'             => [],
    'caller schema version'  => ['X-MV-SCHEMA-VERSION' => '2.0'],
    'integer schema version' => ['X-MV-SCHEMA-VERSION' => 2],
    'other case'             => ['x-mv-schema-version' => '3.0'],
    'caller content type'    => ['Content-Type' => 'text/plain'],
    'any case replaces'      => ['content-type' => 'application/json', 'AUTHORIZATION' => 'Bearer b', 'eXpect' => '100-continue'],
    'ready lines'            => ['X-Ready: 1', 'X-Other: 2'],
    'empty and blank values' => ['X-Empty' => '', 'X-Blank' => '   ', 'X-Kept' => 'k'],
    'non-string values'      => ['X-Int' => 7, 'X-Null' => null, 'X-Arr' => ['a'], 'X-Float' => 1.5, 'X-Str' => 's'],
    'order kept'             => ['X-B' => '2', 'X-A' => '1', 'Authorization' => 'second'],
];
// A caller's header under the name of one the module sets (any case) takes its place, for
// sendAsync as for send.
$async_lines = fn(array $request) => array_values(array_filter(
    array_map(fn($h) => strtolower("$h[0]: $h[1]"), $request['headers']),
    fn($line) => !preg_match('/^(host|accept|idempotency-key):/', $line)));
foreach ($cases as $name => $headers) {
    $id = fabric_scenario([]);
    transport_client($id)->send('/t', 'm', null, $headers);
    $request = transport_only_request($id);
    $lines = array_map(fn($h) => "$h[0]: $h[1]", array_slice($request["headers"], 2));
    printf("%-23s %s\n", $name, implode(' | ', $lines));
    $async = fabric_scenario([]);
    transport_client($async)->sendAsync('/t', 'm', null, $headers);
    if (fabric_wait($async, 1) !== 1 || $async_lines(transport_only_request($async)) !== $async_lines($request)) {
        echo "  sendAsync sent other lines: ", implode(' | ', $async_lines(transport_only_request($async))), "\n";
    }
}

echo "--- no capability token, a 5000-character token, references in the headers array\n";
$id = fabric_scenario([]);
(new Mirvo(fabric_topic_url($id)))->send('/t', 'm');
var_dump(fabric_header_values(transport_only_request($id), 'Authorization'));
$id = fabric_scenario([]);
$token = str_repeat('0123456789', 500);
transport_client($id, 'good', $token)->send('/t', 'm');
var_dump(fabric_header_values(transport_only_request($id), 'Authorization') === [$token]);
$id = fabric_scenario([]);
$value = 'by-reference';
transport_client($id)->send('/t', 'm', null, ['X-Ref' => &$value]);
var_dump(fabric_header_values(transport_only_request($id), 'X-Ref'));

echo "--- URL: fabric URL + topic, nothing inserted, nothing cut\n";
$id = fabric_scenario([]);
$client = transport_client($id);
$long = '/' . str_repeat('abcdefghij', 300);
foreach (['/t', 't', '?q=1', '', $long] as $topic) {
    $client->send($topic, 'm');
}
foreach (fabric_requests($id) as $request) {
    $path = substr($request['path'], strlen("/s/$id"));
    echo strlen($path) > 40 ? 'long path, ' . strlen($path) . ' bytes, intact: ' . var_export($path === $long, true) : "'$path'", "\n";
}

echo "--- bodies from other values: a private copy, the caller's variable untouched\n";
class Note
{
    public function __toString(): string
    {
        return 'note text';
    }
}
$id = fabric_scenario([]);
$client = transport_client($id);
$values = [0, 42, -1.5, true, new Note()];
foreach ($values as $value) {
    var_dump($client->send('/t', $value));
}
var_dump($values[0], $values[2]);
echo implode(' | ', array_column(fabric_requests($id), 'body')), "\n";

echo "--- Content-Length matches a large body sent whole, no Expect: 100-continue\n";
$id = fabric_scenario([]);
$body = random_bytes(3 * 1024 * 1024);
var_dump(transport_client($id)->send('/big', $body));
$request = transport_only_request($id);
var_dump($request['body'] === $body, fabric_header_values($request, 'Content-Length'),
         fabric_header_values($request, 'Expect'), $request['continue_sent']);
?>
--EXPECTF--
--- the whole head, string body with NUL bytes
int(200)
POST /s/%s/orders HTTP/1.1
Accept: */*
Authorization: cap-token
X-MV-SCHEMA-VERSION: 1.0.0
Content-Type: avro/binary
Content-Length: 5

string(10) "0061006200"
--- header list by case
no headers              Authorization: cap-token | X-MV-SCHEMA-VERSION: 1.0.0 | Content-Type: avro/binary | Content-Length: 1
caller schema version   Authorization: cap-token | Content-Type: avro/binary | X-MV-SCHEMA-VERSION: 2.0 | Content-Length: 1
integer schema version  Authorization: cap-token | Content-Type: avro/binary | Content-Length: 1
other case              Authorization: cap-token | Content-Type: avro/binary | x-mv-schema-version: 3.0 | Content-Length: 1
caller content type     Authorization: cap-token | X-MV-SCHEMA-VERSION: 1.0.0 | Content-Type: text/plain | Content-Length: 1
any case replaces       X-MV-SCHEMA-VERSION: 1.0.0 | content-type: application/json | AUTHORIZATION: Bearer b | eXpect: 100-continue | Content-Length: 1
ready lines             Authorization: cap-token | X-MV-SCHEMA-VERSION: 1.0.0 | Content-Type: avro/binary | Content-Length: 1
empty and blank values  Authorization: cap-token | X-MV-SCHEMA-VERSION: 1.0.0 | Content-Type: avro/binary | X-Kept: k | Content-Length: 1
non-string values       Authorization: cap-token | X-MV-SCHEMA-VERSION: 1.0.0 | Content-Type: avro/binary | X-Str: s | Content-Length: 1
order kept              X-MV-SCHEMA-VERSION: 1.0.0 | Content-Type: avro/binary | X-B: 2 | X-A: 1 | Authorization: second | Content-Length: 1
--- no capability token, a 5000-character token, references in the headers array
array(0) {
}
bool(true)
array(1) {
  [0]=>
  string(12) "by-reference"
}
--- URL: fabric URL + topic, nothing inserted, nothing cut
'/t'
't'
'?q=1'
''
long path, 3001 bytes, intact: true
--- bodies from other values: a private copy, the caller's variable untouched
int(200)
int(200)
int(200)
int(200)
int(200)
int(0)
float(-1.5)
0 | 42 | -1.5 | 1 | note text
--- Content-Length matches a large body sent whole, no Expect: 100-continue
int(200)
bool(true)
array(1) {
  [0]=>
  string(7) "3145728"
}
array(0) {
}
bool(false)
