--TEST--
encode: records, arrays, maps, enums and fixed values are encoded in full, nested; members they cannot hold fail with a warning
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();

$schema = json_encode(['type' => 'record', 'name' => 'Order', 'namespace_abc' => 'shop', 'fields' => [
    ['name' => 'id', 'type' => 'string'],
    ['name' => 'customer', 'type' => ['type' => 'record', 'name' => 'Customer', 'fields' => [
        ['name' => 'name', 'type' => 'string'],
        ['name' => 'tier', 'type' => ['type' => 'enum', 'name' => 'Tier', 'symbols' => ['BASIC', 'GOLD']]],
    ]]],
    ['name' => 'lines', 'type' => ['type' => 'array', 'items' => ['type' => 'record', 'name' => 'Line', 'fields' => [
        ['name' => 'sku', 'type' => 'string'],
        ['name' => 'qty', 'type' => 'int'],
        ['name' => 'tags', 'type' => ['type' => 'map', 'values' => ['type' => 'array', 'items' => 'string']]],
    ]]]],
    ['name' => 'checksum', 'type' => ['type' => 'fixed', 'name' => 'Md5', 'size' => 4]],
    ['name' => 'referrer', 'type' => ['null', 'Customer']],
]]);
$order = (object)[
    'id' => 'o1',
    'customer' => ['name' => 'Ann', 'tier' => 'GOLD'],
    'lines' => [
        ['sku' => 'A', 'qty' => 2, 'tags' => ['color' => ['red', 'blue']]],
        (object)['sku' => 'B', 'qty' => 1, 'tags' => []],
    ],
    'checksum' => "\x01\x02\x03\x04",
    'referrer' => (object)['name' => 'Bob', 'tier' => 'BASIC'],
];
$bytes = $m->encode($order, $schema);
echo bin2hex($bytes), "\n";
echo json_encode($m->decode($bytes, $schema)), "\n";

// Members that the type cannot hold: the warning names the path, the encoding fails.
$bad = [
    ['customer', 'Ann'],
    ['customer', ['name' => 'Ann', 'tier' => 'PLATINUM']],
    ['customer', ['name' => 'Ann', 'tier' => 1]],
    ['lines', 'none'],
    ['lines', [['sku' => 'A', 'qty' => 1, 'tags' => ['t' => 'not a list']]]],
    ['lines', [['sku' => 'A', 'qty' => 1, 'tags' => []], ['sku' => 'B', 'qty' => 1, 'tags' => 5]]],
    ['checksum', 'abc'],
    ['checksum', 1234],
    ['customer', null],
];
foreach ($bad as [$field, $value]) {
    $copy = clone $order;
    $copy->$field = $value;
    var_dump($m->encode($copy, $schema));
}
?>
--EXPECTF--
046f3106416e6e0204024104020a636f6c6f72040672656408626c756500000242020000010203040206426f6200
{"id":"o1","customer":{"name":"Ann","tier":"GOLD"},"lines":[{"sku":"A","qty":2,"tags":{"color":["red","blue"]}},{"sku":"B","qty":1,"tags":[]}],"checksum":"\u0001\u0002\u0003\u0004","referrer":{"name":"Bob","tier":"BASIC"}}

Warning: Mirvo::encode(): field 'customer' cannot be encoded: a record needs an array or object, got string in %s on line %d
bool(false)

Warning: Mirvo::encode(): field 'customer.tier' cannot be encoded: the string is not a symbol of its enum in %s on line %d
bool(false)

Warning: Mirvo::encode(): field 'customer.tier' cannot be encoded: an enum needs one of its symbols as a string in %s on line %d
bool(false)

Warning: Mirvo::encode(): field 'lines' cannot be encoded: an array needs a PHP array, got string in %s on line %d
bool(false)

Warning: Mirvo::encode(): field 'lines[0].tags[t]' cannot be encoded: an array needs a PHP array, got string in %s on line %d
bool(false)

Warning: Mirvo::encode(): field 'lines[1].tags' cannot be encoded: a map needs an array or object, got int in %s on line %d
bool(false)

Warning: Mirvo::encode(): field 'checksum' cannot be encoded: a fixed type needs a string of exactly 4 bytes, got string of 3 in %s on line %d
bool(false)

Warning: Mirvo::encode(): field 'checksum' cannot be encoded: a fixed type needs a string of exactly 4 bytes, got int in %s on line %d
bool(false)

Warning: Mirvo::encode(): field 'customer' cannot be encoded: a record needs an array or object, got null in %s on line %d
bool(false)
