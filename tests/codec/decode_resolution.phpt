--TEST--
decode with a reader schema: the resolution rules beyond the cross-check, refusals that name the place, malformed data, the pair cache
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();

$suit = fn(array $symbols, array $extra = []) => ['type' => 'enum', 'name' => 'Suit', 'symbols' => $symbols] + $extra;
$line = fn(string $qty) => ['type' => 'record', 'name' => 'Line', 'fields' => [['name' => 'qty', 'type' => $qty]]];
$ts = ['type' => 'long', 'logicalType' => 'timestamp-millis'];
$time = fn(string $logical, string $type = 'long') => ['type' => $type, 'logicalType' => $logical];
$decimal = fn(int $precision, int $scale) => ['type' => 'bytes', 'logicalType' => 'decimal', 'precision' => $precision, 'scale' => $scale];

// [writer fields, reader fields (or a whole reader schema as text), value written]
$cases = [
    'string to bytes, bytes to string' => [['s' => 'string', 'b' => 'bytes'], ['s' => 'bytes', 'b' => 'string'], ['s' => 'é', 'b' => "\0b"]],
    'out of a union' => [['u' => ['null', 'long'], 'v' => ['int', 'string']], ['u' => 'long', 'v' => 'double'], ['u' => 7, 'v' => 3]],
    'out of a union: a branch the reader cannot take' => [['u' => ['null', 'long']], ['u' => 'long'], ['u' => null]],
    'union into union, branch by branch' => [['u' => ['int', 'string', 'null']], ['u' => ['null', 'bytes', 'double']], ['u' => 'txt']],
    'unknown symbol to the reader\'s default' => [['s' => $suit(['A', 'NEW', 'B'])], ['s' => $suit(['B', 'A', 'OTHER'], ['default' => 'OTHER'])], ['s' => 'NEW']],
    'unknown symbol without a default' => [['s' => $suit(['A', 'NEW'])], ['s' => $suit(['A'])], ['s' => 'NEW']],
    'known symbol of a shrunk enum' => [['s' => $suit(['A', 'NEW'])], ['s' => $suit(['A'])], ['s' => 'A']],
    'record renamed, found by its alias' => [['r' => ['type' => 'record', 'name' => 'Old', 'fields' => [['name' => 'x', 'type' => 'int']]]],
        ['r' => ['type' => 'record', 'name' => 'New', 'aliases' => ['Old'], 'fields' => [['name' => 'x', 'type' => 'long']]]], ['r' => ['x' => 4]]],
    'promoted into a reader\'s timestamp' => [['t' => 'int'], ['t' => $ts], ['t' => 1000]],
    'a logical type\'s default' => [['a' => 'int'], '{"type":"record","name":"R","fields":[{"name":"a","type":"int"},'
        . '{"name":"t","type":{"type":"long","logicalType":"timestamp-millis"},"default":86400000},'
        . '{"name":"d","type":{"type":"bytes","logicalType":"decimal","precision":4,"scale":2},"default":"\u0004\u00d2"}]}', ['a' => 1]],
    // Refused pairs: the warning names the field and the types.
    'a type that does not resolve' => [['a' => 'int', 'lines' => ['type' => 'array', 'items' => $line('string')]],
        ['a' => 'int', 'lines' => ['type' => 'array', 'items' => $line('int')]], ['a' => 1, 'lines' => [['qty' => '1']]]],
    'no default for a new field' => [['a' => 'int'], ['a' => 'int', 'b' => 'string'], ['a' => 1]],
    'another record name' => [['r' => $line('int')], ['r' => ['type' => 'record', 'name' => 'Other', 'fields' => [['name' => 'qty', 'type' => 'int']]]], ['r' => ['qty' => 1]]],
    'fixed of another size' => [['f' => ['type' => 'fixed', 'name' => 'F', 'size' => 2]], ['f' => ['type' => 'fixed', 'name' => 'F', 'size' => 3]], ['f' => 'ab']],
    'a record read as an array' => [['a' => 'int'], '{"type":"array","items":"int"}', ['a' => 1]],
    'no narrowing' => [['l' => 'long'], ['l' => 'int'], ['l' => 1]],
    'no reader branch' => [['m' => ['type' => 'map', 'values' => 'boolean']], ['m' => ['type' => 'map', 'values' => ['null', 'string']]], ['m' => ['k' => true]]],
    // A reader's union takes an array or map whose items resolve into its branch's items.
    'array into a union of an array of a union' => [['f' => ['type' => 'array', 'items' => 'string']],
        ['f' => ['null', ['type' => 'array', 'items' => ['null', 'string']]]], ['f' => ['a', 'b']]],
    'map into a union of a map of a union' => [['f' => ['type' => 'map', 'values' => 'int']],
        ['f' => ['null', ['type' => 'map', 'values' => ['null', 'long']]]], ['f' => ['k' => 1]]],
    // Decimals of another scale or precision would be another number.
    'decimal of another scale' => [['d' => $decimal(10, 2)], ['d' => $decimal(10, 3)], ['d' => '12.34']],
    'decimal of another precision' => [['d' => $decimal(10, 2)], ['d' => ['null', $decimal(12, 2)]], ['d' => '12.34']],
    'decimal of the same' => [['d' => $decimal(10, 2)], ['d' => ['null', $decimal(10, 2)]], ['d' => '12.34']],
    // Dates and timestamps keep their instant in another unit.
    'timestamp-millis as micros' => [['t' => $ts], ['t' => $time('timestamp-micros')], ['t' => 1700000000123]],
    'timestamp-micros as millis' => [['t' => $time('timestamp-micros')], ['t' => $ts], ['t' => 1700000000123456]],
    'date as a timestamp' => [['d' => $time('date', 'int')], ['d' => ['null', $time('timestamp-micros')]], ['d' => 19675]],
    'local timestamps, millis as micros' => [['t' => $time('local-timestamp-millis')], ['t' => $time('local-timestamp-micros')], ['t' => 1700000000123]],
    'date as a local timestamp' => [['d' => $time('date', 'int')], ['d' => $time('local-timestamp-millis')], ['d' => -1]],
    'timestamp as a local one' => [['t' => $ts], ['t' => $time('local-timestamp-millis')], ['t' => 1]],
    'time as a timestamp' => [['t' => $time('time-millis', 'int')], ['t' => $time('timestamp-millis')], ['t' => 1]],
];
foreach ($cases as $label => [$writer, $reader, $value]) {
    $w = record_schema($writer);
    $r = is_string($reader) ? $reader : record_schema($reader);
    $bytes = $m->encode($value, $w);
    $read = $m->decode($bytes, $w, $r, Mirvo::DECODE_LOGICAL_TYPES);
    echo $label, ': ', $read === false ? 'false' : json_encode($read, JSON_PRESERVE_ZERO_FRACTION), "\n";
}

// Without PHP types the count is in the reader's unit, and refused where it has no exact one.
foreach ([['timestamp-millis', 'timestamp-micros', -1], ['timestamp-micros', 'timestamp-millis', -2000],
          ['timestamp-micros', 'timestamp-millis', 1700000000123456], ['timestamp-millis', 'timestamp-micros', PHP_INT_MAX],
          ['date', 'timestamp-millis', -1], ['date', 'local-timestamp-micros', 19675], ['time-millis', 'time-micros', 86399999]]
         as [$from, $to, $count]) {
    $w = record_schema(['t' => $time($from, in_array($from, ['date', 'time-millis'], true) ? 'int' : 'long')]);
    $read = $m->decode($m->encode(['t' => $count], $w), $w, record_schema(['t' => $time($to)]));
    echo "$from $count as $to: ", $read === false ? 'false' : $read->t, "\n";
}

// Malformed data under a pair is refused as without one, silently; an invalid schema throws,
// naming which of the two it is.
$w = record_schema(['a' => 'int', 'skipped' => ['type' => 'array', 'items' => 'string'], 's' => $suit(['A', 'B'])]);
$r = record_schema(['s' => $suit(['B', 'A'])]);
$good = $m->encode(['a' => 1, 'skipped' => ['x', 'y'], 's' => 'B'], $w);
foreach (['whole' => $good, 'cut in the skipped array' => substr($good, 0, 3), 'symbol out of range' => substr($good, 0, -1) . "\x06",
          'skipped by its block size' => "\x02\x03\x08\x02x\x02y\x00\x02",
          'skipped block larger than the message' => "\x02\x03\x7e", 'negative block size' => "\x02\x03\x01"] as $label => $bytes) {
    echo $label, ': ', json_encode($m->decode($bytes, $w, $r)), "\n";
}
echo decode_or_refusal($m, $good, $w, '{"type":"record"'), "\n", decode_or_refusal($m, $good, 'nope', $r), "\n";
var_dump($m->decode($good, $w, ''));

// Four bytes announcing 65,536 records of 64 nulls, read into records that add a field: refused
// within the bound on values that take no bytes, at once, like the plain decode.
$nulls = array_fill_keys(array_map(fn($i) => "n$i", range(1, 64)), 'null');
$z = ['type' => 'record', 'name' => 'Z', 'fields' => array_map(fn($n) => ['name' => $n, 'type' => 'null'], array_keys($nulls))];
$z2 = $z;
$z2['fields'][] = ['name' => 'added', 'type' => 'string', 'default' => 'd'];
$start = hrtime(true);
var_dump($m->decode("\x80\x80\x08\x00", record_schema(['a' => ['type' => 'array', 'items' => $z]]),
    record_schema(['a' => ['type' => 'array', 'items' => $z2]])), (hrtime(true) - $start) < 10e9);

// The same pair again comes from the cache: the same result, and a refused pair is refused
// again with the same words. With the cache off, the same as well.
var_dump($m->decode($good, $w, $r) == $m->decode($good, $w, $r));
$bad = record_schema(['a' => 'string']);
$m->decode($good, $w, $bad);
$m->decode($good, $w, $bad);
echo run_with_module('$m = new Mirvo(); $w = ' . var_export($w, true) . '; $r = ' . var_export($r, true) . ';'
    . '$b = $m->encode(["a" => 1, "skipped" => [], "s" => "A"], $w); echo json_encode($m->decode($b, $w, $r)), "\n";'
    . '$m->decode($b, $w, ' . var_export($bad, true) . ');', ['mirvo.schema_cache_size' => 0]), "\n";

try {
    $m->decode($good, $w, null, 2);
} catch (ValueError $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
?>
--EXPECTF--
string to bytes, bytes to string: {"s":"\u00e9","b":"\u0000b"}
out of a union: {"u":7,"v":3.0}

Warning: Mirvo::decode(): schema resolution failed: at 'u': the writer's null cannot be read as the reader's long in %s on line %d
out of a union: a branch the reader cannot take: false
union into union, branch by branch: {"u":"txt"}
unknown symbol to the reader's default: {"s":"OTHER"}

Warning: Mirvo::decode(): schema resolution failed: at 's': the reader's enum 'Suit' has no default for the writer's symbol 'NEW' in %s on line %d
unknown symbol without a default: false
known symbol of a shrunk enum: {"s":"A"}
record renamed, found by its alias: {"r":{"x":4}}
promoted into a reader's timestamp: {"t":{"date":"1970-01-01 00:00:01.000000","timezone_type":3,"timezone":"UTC"}}
a logical type's default: {"a":1,"t":{"date":"1970-01-02 00:00:00.000000","timezone_type":3,"timezone":"UTC"},"d":"12.34"}

Warning: Mirvo::decode(): schema resolution failed: at 'lines[].qty': the writer's string cannot be read as the reader's int in %s on line %d
a type that does not resolve: false

Warning: Mirvo::decode(): schema resolution failed: at 'b': the reader's field has no default, and the writer's record 'R' has no field of that name in %s on line %d
no default for a new field: false

Warning: Mirvo::decode(): schema resolution failed: at 'r': the writer's record 'Line' is not the reader's record 'Other' in %s on line %d
another record name: false

Warning: Mirvo::decode(): schema resolution failed: at 'f': the writer's fixed 'F' of 2 bytes is not the reader's fixed 'F' of 3 in %s on line %d
fixed of another size: false

Warning: Mirvo::decode(): schema resolution failed: at the top level: the writer's record 'R' cannot be read as the reader's array in %s on line %d
a record read as an array: false

Warning: Mirvo::decode(): schema resolution failed: at 'l': the writer's long cannot be read as the reader's int in %s on line %d
no narrowing: false

Warning: Mirvo::decode(): schema resolution failed: at 'm[*]': no branch of the reader's union takes the writer's boolean in %s on line %d
no reader branch: false
array into a union of an array of a union: {"f":["a","b"]}
map into a union of a map of a union: {"f":{"k":1}}

Warning: Mirvo::decode(): schema resolution failed: at 'd': the writer's bytes (decimal(10,2)) cannot be read as the reader's bytes (decimal(10,3)): decimals match only with the same precision and scale in %s on line %d
decimal of another scale: false

Warning: Mirvo::decode(): schema resolution failed: at 'd': no branch of the reader's union takes the writer's bytes (decimal(10,2)) in %s on line %d
decimal of another precision: false
decimal of the same: {"d":"12.34"}
timestamp-millis as micros: {"t":{"date":"2023-11-14 22:13:20.123000","timezone_type":3,"timezone":"UTC"}}
timestamp-micros as millis: {"t":{"date":"2023-11-14 22:13:20.123456","timezone_type":3,"timezone":"UTC"}}
date as a timestamp: {"d":{"date":"2023-11-14 00:00:00.000000","timezone_type":3,"timezone":"UTC"}}
local timestamps, millis as micros: {"t":{"date":"2023-11-14 22:13:20.123000","timezone_type":3,"timezone":"UTC"}}
date as a local timestamp: {"d":{"date":"1969-12-31 00:00:00.000000","timezone_type":3,"timezone":"UTC"}}

Warning: Mirvo::decode(): schema resolution failed: at 't': the writer's long (timestamp-millis) cannot be read as the reader's long (local-timestamp-millis): there is no exact conversion between them in %s on line %d
timestamp as a local one: false

Warning: Mirvo::decode(): schema resolution failed: at 't': the writer's int (time-millis) cannot be read as the reader's long (timestamp-millis): there is no exact conversion between them in %s on line %d
time as a timestamp: false
timestamp-millis -1 as timestamp-micros: -1000
timestamp-micros -2000 as timestamp-millis: -2

Warning: Mirvo::decode(): schema resolution failed: at 't': the writer's long (timestamp-micros) has no exact count in the reader's long (timestamp-millis): 1700000000123456 in %s on line %d
timestamp-micros 1700000000123456 as timestamp-millis: false

Warning: Mirvo::decode(): schema resolution failed: at 't': the writer's long (timestamp-millis) has no exact count in the reader's long (timestamp-micros): 9223372036854775807 in %s on line %d
timestamp-millis 9223372036854775807 as timestamp-micros: false
date -1 as timestamp-millis: -86400000
date 19675 as local-timestamp-micros: 1699920000000000
time-millis 86399999 as time-micros: 86399999000
whole: {"s":"B"}
cut in the skipped array: false
symbol out of range: false
skipped by its block size: {"s":"B"}
skipped block larger than the message: false
negative block size: false
INVALID_SCHEMA: invalid reader schema: not valid JSON: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.
INVALID_SCHEMA: invalid schema: not valid JSON: Problem while parsing an atom starting with the letter 'n'
object(stdClass)#%d (3) {
  ["a"]=>
  int(1)
  ["skipped"]=>
  array(2) {
    [0]=>
    string(1) "x"
    [1]=>
    string(1) "y"
  }
  ["s"]=>
  string(1) "B"
}
bool(false)
bool(true)
bool(true)

Warning: Mirvo::decode(): schema resolution failed: at 'a': the writer's int cannot be read as the reader's string in %s on line %d

Warning: Mirvo::decode(): schema resolution failed: at 'a': the writer's int cannot be read as the reader's string in %s on line %d
{"s":"A"}

Warning: Mirvo::decode(): schema resolution failed: at 'a': the writer's int cannot be read as the reader's string in Command line code on line 1
ValueError: Mirvo::decode(): Argument #4 ($flags) must be 0 or Mirvo::DECODE_LOGICAL_TYPES
