--TEST--
decode: short, malformed or hostile messages give false, silently; invalid schemas throw
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();

// [field types, message]
$cases = [
    'empty message' => [['s' => 'string', 'i' => 'int', 'b' => 'boolean', 'u' => ['null', 'int']], ''],
    'cut inside a field' => [['i' => 'int', 's' => 'string'], "\x0a\x06ab"],
    'missing last field' => [['i' => 'int', 'l' => 'long'], "\x0a"],
    'float cut short' => [['f' => 'float'], "\x00\x00\x80"],
    'double cut short' => [['d' => 'double'], str_repeat("\0", 7)],
    'varint never ends' => [['l' => 'long'], str_repeat("\xff", 10)],
    'long wider than 64 bits' => [['l' => 'long'], str_repeat("\xff", 9) . "\x02"],
    'int wider than 32 bits' => [['i' => 'int'], "\xff\xff\xff\xff\x1f"],
    'union discriminant too large' => [['u' => ['null', 'string'], 'i' => 'int'], "\x04\x02"],
    'union discriminant negative' => [['u' => ['null', 'string']], "\x01"],
    'enum index out of range' => [['e' => ['type' => 'enum', 'name' => 'E', 'symbols' => ['A']]], "\x02"],
    'string longer than the message' => [['s' => 'string'], "\x0aabc"],
    'string length near 2^63' => [['s' => 'string'], "\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01abc"],
    'negative string length' => [['s' => 'bytes'], "\x01"],
    'fixed longer than the message' => [['x' => ['type' => 'fixed', 'name' => 'F', 'size' => 4]], "abc"],
    'array count beyond the message' => [['a' => ['type' => 'array', 'items' => 'long']], "\xfe\xff\xff\xff\x0f\x02"],
    'array of nulls announcing 2^62 items' => [['a' => ['type' => 'array', 'items' => 'null']], "\xfe\xff\xff\xff\xff\xff\xff\xff\x7f\x00"],
    'array block without its end' => [['a' => ['type' => 'array', 'items' => 'int']], "\x02\x02"],
    'negative block count without size' => [['a' => ['type' => 'array', 'items' => 'int']], "\x01"],
    'map key cut short' => [['m' => ['type' => 'map', 'values' => 'int']], "\x02\x08ab"],
    'map value missing' => [['m' => ['type' => 'map', 'values' => 'int']], "\x02\x02a"],
    'boolean byte 2' => [['b' => 'boolean'], "\x02"],
    'boolean byte ff in an array' => [['a' => ['type' => 'array', 'items' => 'boolean']], "\x04\x01\xff\x00"],
];
foreach ($cases as $label => [$fields, $message]) {
    $r = $m->decode($message, record_schema($fields));
    echo $label, ': ', $r === false ? 'false' : json_encode($r), "\n";
}

// A recursive schema and a message nested far deeper than the limit: false, not a crash.
$schema = '{"type":"record","name":"N","fields":[{"name":"next","type":["null","N"]}]}';
var_dump($m->decode(str_repeat("\x02", 100000) . "\x00", $schema));
var_dump(json_encode($m->decode(str_repeat("\x02", 3) . "\x00", $schema)));
$schema = '{"type":"record","name":"R","fields":[{"name":"a","type":{"type":"array","items":{"type":"array","items":"int"}}}]}';
var_dump($m->decode(str_repeat("\x02", 100000), $schema));

// Values that take no bytes cannot be multiplied past a bound in proportion to the message:
// 4 bytes announcing 65,536 records of 64 nulls each, and a record of 10,000 null fields in
// an array of 1,000 (4 MB of PHP values from 5 bytes), are refused before they are made.
$nulls = [];
for ($i = 0; $i < 64; $i++) {
    $nulls["n$i"] = 'null';
}
$few = record_schema(['a' => ['type' => 'array', 'items' => json_decode(record_schema($nulls, 'N'))]]);
for ($i = 64; $i < 10000; $i++) {
    $nulls["n$i"] = 'null';
}
$many = record_schema(['a' => ['type' => 'array', 'items' => json_decode(record_schema($nulls, 'N'))]]);
// Measured by memory, not time: the refusal comes before the values are made.
$peak = memory_get_peak_usage();
var_dump($m->decode("\x80\x80\x08\x00", $few));
var_dump($m->decode("\xd0\x0f\x00", $many));
$grown = memory_get_peak_usage() - $peak;
echo $grown < (1 << 20) ? "refused before the values were made\n" : "grew by $grown bytes\n";
// Within the bound they decode.
var_dump(count($m->decode("\x80\x01\x00", $few)->a));

// Invalid schemas are not malformed messages: they throw, as for encode.
foreach (['', 'nope', '"int"', '{"type":"record","name":"R","fields":[{"name":"a","type":"Nope"}]}'] as $schema) {
    echo decode_or_refusal($m, "\x00", $schema), "\n";
}
?>
--EXPECT--
empty message: false
cut inside a field: false
missing last field: false
float cut short: false
double cut short: false
varint never ends: false
long wider than 64 bits: false
int wider than 32 bits: false
union discriminant too large: false
union discriminant negative: false
enum index out of range: false
string longer than the message: false
string length near 2^63: false
negative string length: false
fixed longer than the message: false
array count beyond the message: false
array of nulls announcing 2^62 items: false
array block without its end: false
negative block count without size: false
map key cut short: false
map value missing: false
boolean byte 2: false
boolean byte ff in an array: false
bool(false)
string(40) "{"next":{"next":{"next":{"next":null}}}}"
bool(false)
bool(false)
bool(false)
refused before the values were made
int(64)
INVALID_SCHEMA: invalid schema: not valid JSON: Empty: no JSON found
INVALID_SCHEMA: invalid schema: not valid JSON: Problem while parsing an atom starting with the letter 'n'
INVALID_SCHEMA: invalid schema: the top level must be a JSON object or array
INVALID_SCHEMA: invalid schema: unknown type 'Nope' (field 'a' of record 'R')
