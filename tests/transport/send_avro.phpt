--TEST--
send/sendAsync with a schema: the body is the encoder's bytes, zero bytes and all; an encoder failure sends nothing
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

$schema = json_encode(['type' => 'record', 'name' => 'Order', 'fields' => [
    ['name' => 'id', 'type' => 'long'],
    ['name' => 'paid', 'type' => 'boolean'],
    ['name' => 'note', 'type' => 'string'],
    ['name' => 'blob', 'type' => 'bytes'],
    ['name' => 'amount', 'type' => 'double'],
]]);
$data = ['id' => 0, 'paid' => false, 'note' => '', 'blob' => "\0\1\0", 'amount' => 12.5];
$expected = (new Mirvo())->encode((object) $data, $schema);
echo bin2hex($expected), "\n";

echo "--- array, object, asynchronous: the same bytes with a matching Content-Length\n";
$id = fabric_scenario([]);
$client = transport_client($id);
var_dump($client->send('/array', $data, $schema), $client->send('/object', (object) $data, $schema),
         $client->sendAsync('/async', $data, $schema), fabric_wait($id, 3));
foreach (fabric_requests($id) as $request) {
    printf("%s: body %s, Content-Length %s, Content-Type %s\n", basename($request['path']),
           var_export($request['body'] === $expected, true), fabric_header_values($request, 'Content-Length')[0],
           fabric_header_values($request, 'Content-Type')[0]);
}

echo "--- a record whose only field is null encodes to no bytes, and those are sent\n";
$id = fabric_scenario([]);
var_dump(transport_client($id)->send('/empty', ['n' => null], '{"type":"record","name":"Nothing","fields":[{"name":"n","type":"null"}]}'));
var_dump(transport_only_request($id)['body'], fabric_header_values(transport_only_request($id), 'Content-Length'));

echo "--- an empty or null schema means a string message\n";
$id = fabric_scenario([]);
$client = transport_client($id);
$client->send('/t', 'plain', '');
$client->send('/t', 'plain', null);
$client->send('/t', [1], '');
echo implode(' | ', array_column(fabric_requests($id), 'body')), "\n";

echo "--- the encoder fails: its warning, false, nothing sent, the client unchanged\n";
$node = json_encode(['type' => 'record', 'name' => 'Node', 'fields' => [['name' => 'next', 'type' => ['null', 'Node']]]]);
$loop = new stdClass();
$loop->next = $loop;
$id = fabric_scenario([]);
$client = transport_client($id);
var_dump($client->send('/t', $loop, $node), $client->sendAsync('/t', $loop, $node));
var_dump(fabric_wait($id, 1, 0.3), $client->getLastResponse());

echo "--- a scalar that does not fit its field: false, counted as rejected, nothing sent\n";
$small = json_encode(['type' => 'record', 'name' => 'Amount', 'fields' => [['name' => 'cents', 'type' => 'int']]]);
$id = fabric_scenario([]);
$client = transport_client($id);
$rejected = Mirvo::asyncStats()['rejected'];
var_dump($client->send('/t', ['cents' => 2 ** 31], $small), $client->sendAsync('/t', ['cents' => 'Bad'], $small));
var_dump(Mirvo::asyncStats()['rejected'] - $rejected);
// One that fits, after them: once it has arrived, nothing else has.
var_dump($client->sendAsync('/fits', ['cents' => ' 12 '], $small), Mirvo::flush(30.0));
foreach (fabric_requests($id) as $request) {
    echo basename($request['path']), ' ', bin2hex($request['body']), "\n";
}
?>
--EXPECTF--
000000060001000000000000002940
--- array, object, asynchronous: the same bytes with a matching Content-Length
int(200)
int(200)
int(0)
int(3)
array: body true, Content-Length 15, Content-Type avro/binary
object: body true, Content-Length 15, Content-Type avro/binary
async: body true, Content-Length 15, Content-Type avro/binary
--- a record whose only field is null encodes to no bytes, and those are sent
int(200)
string(0) ""
array(1) {
  [0]=>
  string(1) "0"
}
--- an empty or null schema means a string message

Warning: Array to string conversion in %s on line %d
plain | plain | Array
--- the encoder fails: its warning, false, nothing sent, the client unchanged

Warning: Mirvo::send(): recursion detected in %s on line %d

Warning: Mirvo::sendAsync(): recursion detected in %s on line %d
bool(false)
bool(false)
int(0)
NULL
--- a scalar that does not fit its field: false, counted as rejected, nothing sent

Warning: Mirvo::send(): field 'cents' cannot be encoded: the number is outside the range of an int (-2147483648 to 2147483647) in %s on line %d

Warning: Mirvo::sendAsync(): field 'cents' cannot be encoded: an int needs a number, a bool or a numeric string, got a non-numeric string in %s on line %d
bool(false)
bool(false)
int(1)
int(0)
bool(true)
fits 18
