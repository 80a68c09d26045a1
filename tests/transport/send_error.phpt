--TEST--
send/sendAsync: the fatal errors (in child processes), their order, and the cases that give false
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// Each case runs in a child: $client, $method and $id are set, the case's code makes the call.
$cases = [
    'no fabric URL' => ['new Mirvo(null, "ft", "tok")', '"/t", "m"'],
    'no fabric URL, after destruct' => ['(function () use ($id) { $c = transport_client($id); $c->__destruct(); return $c; })()', '"/t", "m"'],
    'schema with an integer' => ['transport_client($id)', '"/t", 5, "{\"type\":\"record\",\"name\":\"r\",\"fields\":[]}"'],
    'schema with a string, no fabric URL' => ['new Mirvo()', '"/t", "text", "{}"'],
    'invalid schema' => ['transport_client($id)', '"/t", ["a" => 1], "{\"type\":\"record\",\"name\":\"r\",\"fields\":[{\"name\":\"a\",\"type\":\"Nope\"}]}"'],
    'invalid schema, no fabric URL' => ['new Mirvo()', '"/t", ["a" => 1], "not json"'],
    'response beyond memory_limit' => ['transport_client($id)', '"/t", "m"'],
];
foreach ($cases as $name => [$client, $arguments]) {
    foreach (['send', 'sendAsync'] as $method) {
        $plan = $name === 'response beyond memory_limit' ? ['body_size' => 40 * 1024 * 1024] : [];
        if ($method === 'sendAsync' && $plan) {
            continue; // asynchronous answers are not captured
        }
        $id = fabric_scenario($plan);
        $code = "<?php require getenv('TRANSPORT_INC');\n\$id = '$id';\n\$client = $client;\n"
              . "echo \"before\\n\";\nvar_dump(\$client->$method($arguments));\necho \"after\\n\";\n";
        $run = transport_run_php($code, ['memory_limit' => '16M']);
        $error = preg_replace(['/ in \S+ on line \d+/', '/allocate \d+ bytes/'], ['', 'allocate N bytes'], trim($run['err']));
        printf("%s, %s: exit %d, out %s, sent %d\n  %s\n", $name, $method, $run['exit'],
               json_encode($run['out']), fabric_count($id), $error);
    }
}

echo "--- false, nothing sent, nothing changed\n";
$id = fabric_scenario([]);
$client = transport_client($id);
$client->send('/t', 'kept');
class Plain
{
}
$values = ['empty string' => '', 'false' => false, 'null' => null];
foreach ($values as $name => $value) {
    var_dump($client->send('/t', $value), $client->sendAsync('/t', $value));
}
// The empty message is checked before the fabric URL.
var_dump((new Mirvo())->send('/t', ''));
try {
    $client->send('/t', new Plain());
} catch (Error $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
var_dump(fabric_count($id), $client->getLastResponse());
?>
--EXPECTF--
no fabric URL, send: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::send(): the fabric URL is not set
no fabric URL, sendAsync: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::sendAsync(): the fabric URL is not set
no fabric URL, after destruct, send: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::send(): the fabric URL is not set
no fabric URL, after destruct, sendAsync: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::sendAsync(): the fabric URL is not set
schema with an integer, send: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::send(): the data must be specified in an object or an array for avro messages (a schema was passed)
schema with an integer, sendAsync: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::sendAsync(): the data must be specified in an object or an array for avro messages (a schema was passed)
schema with a string, no fabric URL, send: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::send(): the data must be specified in an object or an array for avro messages (a schema was passed)
schema with a string, no fabric URL, sendAsync: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::sendAsync(): the data must be specified in an object or an array for avro messages (a schema was passed)
invalid schema, send: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::send(): invalid schema: %s
invalid schema, sendAsync: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::sendAsync(): invalid schema: %s
invalid schema, no fabric URL, send: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::send(): invalid schema: %s
invalid schema, no fabric URL, sendAsync: exit 255, out "before\n", sent 0
  Fatal error: Mirvo::sendAsync(): invalid schema: %s
response beyond memory_limit, send: exit 255, out "before\n", sent 1
  Fatal error: Mirvo::send(): Allowed memory size of 16777216 bytes exhausted while capturing the response (tried to allocate N bytes)
--- false, nothing sent, nothing changed
bool(false)
bool(false)
bool(false)
bool(false)
bool(false)
bool(false)
bool(false)
Error: Object of class Plain could not be converted to string
int(1)
string(21) "{"status":"accepted"}"
