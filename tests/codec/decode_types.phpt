--TEST--
decode: every field is carried into a new object, nested values included, and encode/decode round-trip
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();

// The message of a record with an int and a string field; a leading zero byte is data.
$schema = record_schema(['a' => 'int', 's' => 'string']);
var_dump($m->decode("\x0a\x06abc", $schema));
var_dump($m->decode("\x00\x06abc" . "trailing bytes", $schema));

// [type, bytes, expected value]
$float_nearest_tenth = unpack('g', pack('g', 0.1))[1];
$cases = [
    ['long', 'feffffffffffffffff01', PHP_INT_MAX],
    ['long', 'ffffffffffffffffff01', PHP_INT_MIN],
    ['int', 'ffffffff0f', -2147483648],
    ['float', 'cdcccc3d', $float_nearest_tenth],
    ['float', '0000c07f', NAN],
    ['double', '000000000000f0ff', -INF],
    ['double', '0000000000000080', -0.0],
    ['boolean', '01', true],
    ['boolean', '00', false],
    ['null', '', null],
    ['string', '06610062', "a\0b"],
    ['bytes', '0400ff', "\0\xff"],
    [['type' => 'fixed', 'name' => 'F', 'size' => 3], '000100', "\0\1\0"],
    [['type' => 'enum', 'name' => 'E', 'symbols' => ['A', 'B']], '02', 'B'],
    [['type' => 'array', 'items' => 'int'], '0602040600', [1, 2, 3]],
    [['type' => 'array', 'items' => 'int'], '0506020406' . '00', [1, 2, 3]],      // a block with its size
    [['type' => 'array', 'items' => 'int'], '0202' . '0204' . '00', [1, 2]],       // two blocks
    [['type' => 'map', 'values' => 'int'], '0402610202310400', ['a' => 1, 1 => 2]],
    [['type' => 'map', 'values' => 'int'], '04026102026104' . '00', ['a' => 2]], // the last of a key wins
    [['null', 'string'], '00', null],
    [['null', 'string'], '020278', 'x'],
];
foreach ($cases as $i => [$type, $hex, $expected]) {
    $o = $m->decode(hex2bin($hex), record_schema(['f' => $type]));
    $ok = $o !== false && (is_float($expected) && is_nan($expected) ? is_nan($o->f) : $o->f === $expected);
    if (is_float($expected) && $ok && $expected == 0) {
        $ok = fdiv(1, $o->f) === fdiv(1, $expected); // the sign of zero
    }
    if (!$ok) {
        echo "case $i: ", var_export($o, true), "\n";
    }
}
echo count($cases), " cases\n";
printf("%.17g\n", $m->decode(hex2bin('cdcccc3d'), record_schema(['f' => 'float']))->f);

// Records become nested objects; a top-level type other than a record gives no properties.
$schema = record_schema(['in' => ['type' => 'record', 'name' => 'In', 'fields' => [['name' => 'x', 'type' => 'long']]]]);
var_dump($m->decode("\x04", $schema));
var_dump($m->decode("\x06abc", '{"type":"string"}'));

// Round trip of every type through encode and decode.
$schema = json_encode(['type' => 'record', 'name' => 'All', 'fields' => [
    ['name' => 'i', 'type' => 'int'], ['name' => 'l', 'type' => 'long'], ['name' => 'f', 'type' => 'float'],
    ['name' => 'd', 'type' => 'double'], ['name' => 'b', 'type' => 'boolean'], ['name' => 'n', 'type' => 'null'],
    ['name' => 's', 'type' => 'string'], ['name' => 'y', 'type' => 'bytes'],
    ['name' => 'e', 'type' => ['type' => 'enum', 'name' => 'E', 'symbols' => ['X', 'Y']]],
    ['name' => 'x', 'type' => ['type' => 'fixed', 'name' => 'F', 'size' => 2]],
    ['name' => 'a', 'type' => ['type' => 'array', 'items' => ['type' => 'map', 'values' => 'string']]],
    ['name' => 'r', 'type' => ['type' => 'record', 'name' => 'In', 'fields' => [['name' => 'u', 'type' => ['null', 'In']]]]],
    ['name' => 'o', 'type' => ['null', 'long', 'string']],
]]);
$value = (object)['i' => -7, 'l' => 1 << 50, 'f' => 0.5, 'd' => M_PI, 'b' => true, 'n' => null, 's' => "é\0",
    'y' => "\xff\x00", 'e' => 'Y', 'x' => 'zz', 'a' => [['k' => 'v'], []],
    'r' => (object)['u' => (object)['u' => null]], 'o' => 'text'];
var_dump($m->decode($m->encode($value, $schema), $schema) == $value);
?>
--EXPECTF--
object(stdClass)#%d (2) {
  ["a"]=>
  int(5)
  ["s"]=>
  string(3) "abc"
}
object(stdClass)#%d (2) {
  ["a"]=>
  int(0)
  ["s"]=>
  string(3) "abc"
}
21 cases
0.10000000149011612
object(stdClass)#%d (1) {
  ["in"]=>
  object(stdClass)#%d (1) {
    ["x"]=>
    int(2)
  }
}
object(stdClass)#%d (0) {
}
bool(true)
