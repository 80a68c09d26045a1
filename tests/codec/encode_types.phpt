--TEST--
encode: every type, written from its member under the conversion table, with exact output
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();

// [field type, member, expected bytes]
$cases = [
    ['int', 5, '0a'],
    ['int', 0, '00'],
    ['int', -1, '01'],
    ['int', 2147483647, 'feffffff0f'],
    ['int', -2147483648, 'ffffffff0f'],
    ['int', '12', '18'],
    ['int', 3.0, '06'],
    ['int', true, '02'],
    ['long', PHP_INT_MAX, 'feffffffffffffffff01'],
    ['long', PHP_INT_MIN, 'ffffffffffffffffff01'],
    ['long', 1700000000000, '80a0abfef962'],
    ['long', '-64', '7f'],
    ['float', 1.5, '0000c03f'],
    ['float', 0.1, 'cdcccc3d'],
    ['float', -0.0, '00000080'],
    ['float', INF, '0000807f'],
    ['double', 6.66, 'a4703d0ad7a31a40'],
    ['double', -0.0, '0000000000000080'],
    ['double', '2.5', '0000000000000440'],
    ['double', 1, '000000000000f03f'],
    ['boolean', true, '01'],
    ['boolean', 0, '00'],
    ['boolean', 'x', '01'],
    ['boolean', '', '00'],
    ['string', '', '00'],
    ['string', 'abc', '06616263'],
    ['string', "a\0b", '0661' . '00' . '62'],       // NUL bytes are kept
    ['string', 'héllo', '0c68c3a96c6c6f'],
    ['string', 42, '043432'],
    ['string', 1.5, '06312e35'],
    ['string', false, '00'],
    ['bytes', "\0\xff", '0400ff'],
    ['null', 'ignored', ''],
    [['type' => 'enum', 'name' => 'E', 'symbols' => ['A', 'B', 'C']], 'C', '04'],
    [['type' => 'fixed', 'name' => 'F', 'size' => 3], "a\0c", '610063'],
    [['type' => 'fixed', 'name' => 'F', 'size' => 0], '', ''],
    [['type' => 'array', 'items' => 'int'], [], '00'],
    [['type' => 'array', 'items' => 'int'], [1, 2, 3], '06020406' . '00'],
    [['type' => 'array', 'items' => 'string'], [5 => 'x', 9 => 'y'], '04' . '0278' . '0279' . '00'],
    [['type' => 'map', 'items' => 'int', 'values' => 'long'], ['a' => 1, 7 => 2], '04' . '026102' . '023704' . '00'],
    [['type' => 'map', 'values' => 'string'], (object)['k' => 'v'], '02' . '026b' . '0276' . '00'],
    [['type' => 'record', 'name' => 'In', 'fields' => [['name' => 'x', 'type' => 'int'], ['name' => 'y', 'type' => 'string']]],
        ['y' => 'z', 'x' => 1], '02' . '027a'],
    [['type' => 'record', 'name' => 'In', 'fields' => [['name' => 'x', 'type' => 'int']]], (object)['x' => -2], '03'],
];
foreach ($cases as $i => [$type, $value, $expected]) {
    $bytes = $m->encode((object)['f' => $value], record_schema(['f' => $type]));
    $shown = is_scalar($value) ? var_export($value, true) : json_encode($value);
    $label = (is_string($type) ? $type : $type['type']) . ' ' . $shown;
    if ($bytes === false || bin2hex($bytes) !== $expected) {
        echo "case $i ($label): got ", $bytes === false ? 'false' : bin2hex($bytes), ", expected $expected\n";
    }
}
echo count($cases), " cases\n";

// Fields follow the schema's order, members the schema does not name are ignored, and the
// result is exactly the written bytes.
$schema = record_schema(['a' => 'int', 's' => 'string']);
var_dump(bin2hex($m->encode((object)['s' => 'abc', 'extra' => [1, 2], 'a' => 5], $schema)));
var_dump(bin2hex($m->encode((object)['s' => '', 'a' => 0], $schema)));

// Top-level types other than a record write their empty value.
foreach (['{"type":"null"}', '{"type":"string"}', '["null","int"]', '{"type":"array","items":"int"}',
          '{"type":"fixed","name":"F","size":2}'] as $schema) {
    echo $schema, ' => ', bin2hex($m->encode((object)['ignored' => 1], $schema)), "\n";
}

// What PHP refuses for a typed argument is refused (more in encode_scalars.phpt).
echo bin2hex($m->encode((object)['f' => [1]], record_schema(['f' => 'string']))), "\n";
echo bin2hex($m->encode((object)['f' => new ArrayObject()], record_schema(['f' => 'int']))), "\n";
?>
--EXPECTF--
43 cases
string(10) "0a06616263"
string(4) "0000"
{"type":"null"} => 
{"type":"string"} => 00
["null","int"] => 00
{"type":"array","items":"int"} => 00
{"type":"fixed","name":"F","size":2} => 0000

Warning: Mirvo::encode(): field 'f' cannot be encoded: a string needs a string, a number, a bool or an object with __toString, got an array in %s on line %d


Warning: Mirvo::encode(): field 'f' cannot be encoded: an int needs a number, a bool or a numeric string, got an object of class ArrayObject in %s on line %d

