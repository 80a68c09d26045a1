--TEST--
send/sendAsync/encode: misuse throws MirvoException (code per kind), caught or uncaught, with nothing sent; the memory limit stays fatal; the cases that give false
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
// Caught, the child goes on and sends one more message; its stderr (where the debug builds
// report leaks) stays empty. Uncaught, the script ends where the call was made.
$record = '"{\"type\":\"record\",\"name\":\"r\",\"fields\":[]}"';
$cases = [
    'no fabric URL' => ['new Mirvo(null, "ft", "tok")', '"/t", "m"'],
    'no fabric URL, after destruct' => ['(function () use ($id) { $c = transport_client($id); $c->__destruct(); return $c; })()', '"/t", "m"'],
    'schema with an integer' => ['transport_client($id)', "\"/t\", 5, $record"],
    'schema with a string, no fabric URL' => ['new Mirvo()', '"/t", "text", "{}"'],
    'invalid schema' => ['transport_client($id)', '"/t", ["a" => 1], "{\"type\":\"record\",\"name\":\"r\",\"fields\":[{\"name\":\"a\",\"type\":\"Nope\"}]}"'],
    'invalid schema, no fabric URL' => ['new Mirvo()', '"/t", ["a" => 1], "not json"'],
    'response beyond memory_limit' => ['transport_client($id)', '"/t", "m"'],
];
$codes = array_flip((new ReflectionClass('MirvoException'))->getConstants());
foreach ($cases as $name => [$client, $arguments]) {
    foreach (['send', 'sendAsync', 'encode'] as $method) {
        $memory = $name === 'response beyond memory_limit';
        if (($method === 'sendAsync' && $memory) || ($method === 'encode' && !str_contains($name, 'invalid schema'))) {
            continue; // asynchronous answers are not captured; encode takes no fabric URL and only arrays or objects
        }
        $call_arguments = $method === 'encode' ? preg_replace('/^"\/t", /', '', $arguments) : $arguments;
        foreach (['caught', 'uncaught'] as $mode) {
            $id = fabric_scenario($memory ? ['body_size' => 40 * 1024 * 1024] : []);
            $call = "var_dump(\$client->$method($call_arguments));";
            if ($mode === 'caught') {
                $call = "try {\n    $call\n} catch (MirvoException \$e) {\n"
                      . "    echo get_class(\$e), ' ', \$e->getCode(), ': ', \$e->getMessage(), \"\\n\";\n}\n"
                      . "var_dump(transport_client(\$id)->$method('/ok', 'goes on'));\n"
                      . "Mirvo::flush(30);\necho 'rejected ', Mirvo::asyncStats()['rejected'], \"\\n\";";
                $call = str_replace("->encode('/ok', 'goes on')", "->send('/ok', 'goes on')", $call);
            }
            $code = "<?php require getenv('TRANSPORT_INC');\n\$id = '$id';\n\$client = $client;\n"
                  . "echo \"before\\n\";\n$call\necho \"after\\n\";\n";
            $run = transport_run_php($code, ['memory_limit' => '16M']);
            // The uncaught exception's first line, without its place and stack trace.
            $error = preg_replace(['/ in \S+(:\d+| on line \d+).*/s', '/allocate \d+ bytes/'], ['', 'allocate N bytes'],
                                  trim($run['err']));
            $out = preg_replace_callback('/^MirvoException (\d+):/m', fn($m) => 'MirvoException ' . ($codes[(int) $m[1]] ?? $m[1]) . ':',
                                         $run['out']);
            $paths = array_map(fn($r) => basename($r['path']), fabric_requests($id));
            printf("%s, %s, %s: exit %d, sent [%s]\n  out %s\n  err %s\n", $name, $method, $mode, $run['exit'],
                   implode(' ', $paths), json_encode($out), json_encode($error));
        }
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
--EXPECT--
no fabric URL, send, caught: exit 0, sent [ok]
  out "before\nMirvoException URL_NOT_SET: the fabric URL is not set\nint(200)\nrejected 0\nafter\n"
  err ""
no fabric URL, send, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: the fabric URL is not set"
no fabric URL, sendAsync, caught: exit 0, sent [ok]
  out "before\nMirvoException URL_NOT_SET: the fabric URL is not set\nint(0)\nrejected 1\nafter\n"
  err ""
no fabric URL, sendAsync, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: the fabric URL is not set"
no fabric URL, after destruct, send, caught: exit 0, sent [ok]
  out "before\nMirvoException URL_NOT_SET: the fabric URL is not set\nint(200)\nrejected 0\nafter\n"
  err ""
no fabric URL, after destruct, send, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: the fabric URL is not set"
no fabric URL, after destruct, sendAsync, caught: exit 0, sent [ok]
  out "before\nMirvoException URL_NOT_SET: the fabric URL is not set\nint(0)\nrejected 1\nafter\n"
  err ""
no fabric URL, after destruct, sendAsync, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: the fabric URL is not set"
schema with an integer, send, caught: exit 0, sent [ok]
  out "before\nMirvoException NOT_A_RECORD: the data must be specified in an object or an array for avro messages (a schema was passed)\nint(200)\nrejected 0\nafter\n"
  err ""
schema with an integer, send, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: the data must be specified in an object or an array for avro messages (a schema was passed)"
schema with an integer, sendAsync, caught: exit 0, sent [ok]
  out "before\nMirvoException NOT_A_RECORD: the data must be specified in an object or an array for avro messages (a schema was passed)\nint(0)\nrejected 1\nafter\n"
  err ""
schema with an integer, sendAsync, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: the data must be specified in an object or an array for avro messages (a schema was passed)"
schema with a string, no fabric URL, send, caught: exit 0, sent [ok]
  out "before\nMirvoException NOT_A_RECORD: the data must be specified in an object or an array for avro messages (a schema was passed)\nint(200)\nrejected 0\nafter\n"
  err ""
schema with a string, no fabric URL, send, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: the data must be specified in an object or an array for avro messages (a schema was passed)"
schema with a string, no fabric URL, sendAsync, caught: exit 0, sent [ok]
  out "before\nMirvoException NOT_A_RECORD: the data must be specified in an object or an array for avro messages (a schema was passed)\nint(0)\nrejected 1\nafter\n"
  err ""
schema with a string, no fabric URL, sendAsync, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: the data must be specified in an object or an array for avro messages (a schema was passed)"
invalid schema, send, caught: exit 0, sent [ok]
  out "before\nMirvoException INVALID_SCHEMA: invalid schema: unknown type 'Nope' (field 'a' of record 'r')\nint(200)\nrejected 0\nafter\n"
  err ""
invalid schema, send, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: invalid schema: unknown type 'Nope' (field 'a' of record 'r')"
invalid schema, sendAsync, caught: exit 0, sent [ok]
  out "before\nMirvoException INVALID_SCHEMA: invalid schema: unknown type 'Nope' (field 'a' of record 'r')\nint(0)\nrejected 1\nafter\n"
  err ""
invalid schema, sendAsync, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: invalid schema: unknown type 'Nope' (field 'a' of record 'r')"
invalid schema, encode, caught: exit 0, sent [ok]
  out "before\nMirvoException INVALID_SCHEMA: invalid schema: unknown type 'Nope' (field 'a' of record 'r')\nint(200)\nrejected 0\nafter\n"
  err ""
invalid schema, encode, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: invalid schema: unknown type 'Nope' (field 'a' of record 'r')"
invalid schema, no fabric URL, send, caught: exit 0, sent [ok]
  out "before\nMirvoException INVALID_SCHEMA: invalid schema: not valid JSON: Problem while parsing an atom starting with the letter 'n'\nint(200)\nrejected 0\nafter\n"
  err ""
invalid schema, no fabric URL, send, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: invalid schema: not valid JSON: Problem while parsing an atom starting with the letter 'n'"
invalid schema, no fabric URL, sendAsync, caught: exit 0, sent [ok]
  out "before\nMirvoException INVALID_SCHEMA: invalid schema: not valid JSON: Problem while parsing an atom starting with the letter 'n'\nint(0)\nrejected 1\nafter\n"
  err ""
invalid schema, no fabric URL, sendAsync, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: invalid schema: not valid JSON: Problem while parsing an atom starting with the letter 'n'"
invalid schema, no fabric URL, encode, caught: exit 0, sent [ok]
  out "before\nMirvoException INVALID_SCHEMA: invalid schema: not valid JSON: Problem while parsing an atom starting with the letter 'n'\nint(200)\nrejected 0\nafter\n"
  err ""
invalid schema, no fabric URL, encode, uncaught: exit 255, sent []
  out "before\n"
  err "Fatal error: Uncaught MirvoException: invalid schema: not valid JSON: Problem while parsing an atom starting with the letter 'n'"
response beyond memory_limit, send, caught: exit 255, sent [t]
  out "before\n"
  err "Fatal error: Mirvo::send(): Allowed memory size of 16777216 bytes exhausted while capturing the response (tried to allocate N bytes)"
response beyond memory_limit, send, uncaught: exit 255, sent [t]
  out "before\n"
  err "Fatal error: Mirvo::send(): Allowed memory size of 16777216 bytes exhausted while capturing the response (tried to allocate N bytes)"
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
