--TEST--
A record with a member missing (no default, not a union with null) is refused whole by encode, send and sendAsync: the warning names it, false, nothing sent, sendAsync counts it rejected; recursion alike
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--INI--
mirvo.async_retry=none
--FILE--
<?php
require __DIR__ . '/../transport.inc';

$schema = json_encode(['type' => 'record', 'name' => 'Order', 'fields' => [
    ['name' => 'id', 'type' => 'string'],
    ['name' => 'amount', 'type' => 'long'],
    ['name' => 'customer', 'type' => ['type' => 'record', 'name' => 'Customer', 'fields' => [
        ['name' => 'name', 'type' => 'string'], ['name' => 'email', 'type' => ['null', 'string']]]]],
    ['name' => 'lines', 'type' => ['type' => 'array', 'items' => ['type' => 'record', 'name' => 'Line', 'fields' => [
        ['name' => 'sku', 'type' => 'string'], ['name' => 'qty', 'type' => 'int', 'default' => 1]]]]],
    ['name' => 'note', 'type' => ['null', 'string']],
]]);
$node = json_encode(['type' => 'record', 'name' => 'Node', 'fields' => [
    ['name' => 'v', 'type' => 'int'], ['name' => 'next', 'type' => ['null', 'Node']]]]);
$complete = ['id' => 'o-1', 'amount' => 1250, 'customer' => ['name' => 'Ann'], 'lines' => [['sku' => 'A'], ['sku' => 'B', 'qty' => 2]]];
$loop = ['v' => 1];
$loop['next'] = &$loop;

$cases = [
    // label => [data, schema]
    'complete (absent: a union with null, a default)' => [$complete, $schema],
    'record'           => [array_diff_key($complete, ['amount' => 0]), $schema],
    'nested record'    => [['customer' => ['email' => 'a@b.example']] + $complete, $schema],
    'array of records' => [['lines' => [['sku' => 'A'], ['qty' => 3]]] + $complete, $schema],
    'as an object'     => [(object) array_diff_key($complete, ['id' => 0]), $schema],
    'recursion'        => [$loop, $node],
];
$warnings = [];
set_error_handler(function ($no, $message) use (&$warnings) {
    $warnings[] = preg_replace('/^Mirvo::\w+\(\): /', '', $message);
    return true;
});
foreach ($cases as $label => [$data, $case_schema]) {
    echo "--- $label\n";
    $id = fabric_scenario([]);
    $client = transport_client($id);
    $rejected = Mirvo::asyncStats()['rejected'];
    $bytes = $client->encode($data, $case_schema);
    $results = ['encode' => is_string($bytes) ? 'bytes' : var_export($bytes, true),
                'send' => var_export($client->send('/t', $data, $case_schema), true),
                'sendAsync' => var_export($client->sendAsync('/t', $data, $case_schema), true)];
    Mirvo::flush(10);
    $sent = fabric_requests($id);
    echo implode(', ', array_map(fn($k, $v) => "$k $v", array_keys($results), $results)),
         '; sent ', count($sent), ', rejected ', Mirvo::asyncStats()['rejected'] - $rejected, "\n";
    foreach (array_count_values($warnings) as $warning => $n) {
        echo "  {$n}x $warning\n";
    }
    $warnings = [];
    foreach ($sent as $request) {
        if ($request['body'] !== $bytes) {
            echo "  a request body differs from encode()'s bytes\n";
        }
    }
}
restore_error_handler();
echo json_encode($client->decode($client->encode($complete, $schema), $schema)), "\n";
?>
--EXPECT--
--- complete (absent: a union with null, a default)
encode bytes, send 200, sendAsync 0; sent 2, rejected 0
--- record
encode false, send false, sendAsync false; sent 0, rejected 1
  3x missing data member: 'amount' is in the schema but was not set!
--- nested record
encode false, send false, sendAsync false; sent 0, rejected 1
  3x missing data member: 'customer.name' is in the schema but was not set!
--- array of records
encode false, send false, sendAsync false; sent 0, rejected 1
  3x missing data member: 'lines[1].sku' is in the schema but was not set!
--- as an object
encode false, send false, sendAsync false; sent 0, rejected 1
  3x missing data member: 'id' is in the schema but was not set!
--- recursion
encode false, send false, sendAsync false; sent 0, rejected 1
  3x recursion detected
{"id":"o-1","amount":1250,"customer":{"name":"Ann","email":null},"lines":[{"sku":"A","qty":1},{"sku":"B","qty":2}],"note":null}
