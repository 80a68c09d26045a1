--TEST--
decode fuzz with a reader schema and with PHP types for logical types: hostile messages never crash, hang or leak, and valid ones still decode
--EXTENSIONS--
mirvo
--FILE--
<?php
// MIRVO_FUZZ_COUNT sets the number of messages (the valgrind run uses fewer).
$count = (int)getenv('MIRVO_FUZZ_COUNT') ?: 100000;
$m = new Mirvo();
mt_srand(20261225); // reproducible: the same messages on every run

function rec(string $name, array $fields): array
{
    $list = [];
    foreach ($fields as $field => $type) {
        $list[] = is_array($type) && array_key_exists('default', $type) && !isset($type['symbols'])
            ? ['name' => $field] + $type : ['name' => $field, 'type' => $type];
    }
    return ['type' => 'record', 'name' => $name, 'fields' => $list];
}

function noise(int $length): string
{
    $bytes = '';
    for ($i = 0; $i < $length; $i++) {
        $bytes .= chr(mt_rand(0, 255));
    }
    return $bytes;
}

$status = fn(array $symbols, array $extra = []) => ['type' => 'enum', 'name' => 'Status', 'symbols' => $symbols] + $extra;
$ts = fn(string $unit) => ['type' => 'long', 'logicalType' => "timestamp-$unit"];
$dec = ['type' => 'bytes', 'logicalType' => 'decimal', 'precision' => 30, 'scale' => 3];
$logical = rec('Logical', ['ms' => $ts('millis'), 'us' => $ts('micros'), 'local' => ['type' => 'long', 'logicalType' => 'local-timestamp-micros'],
    'day' => ['type' => 'int', 'logicalType' => 'date'], 'amount' => $dec,
    'price' => ['type' => 'fixed', 'name' => 'Price', 'size' => 9, 'logicalType' => 'decimal', 'precision' => 20, 'scale' => 2],
    'id' => ['type' => 'string', 'logicalType' => 'uuid'], 'took' => ['type' => 'fixed', 'name' => 'Took', 'size' => 12, 'logicalType' => 'duration'],
    'maybe' => ['null', $ts('millis')], 'list' => ['type' => 'array', 'items' => $dec]]);

// name => [writer, reader (null: none), flags, values]
$cases = [
    'order, evolved' => [
        rec('Order', ['order_id' => 'string', 'amount' => 'long', 'qty' => 'int', 'price' => 'float', 'note' => ['null', 'string'],
                      'tags' => ['type' => 'array', 'items' => 'string'], 'status' => $status(['NEW', 'PAID', 'SHIPPED']),
                      'meta' => ['type' => 'map', 'values' => 'long']]),
        rec('Order', ['qty' => 'long', 'order_id' => 'bytes', 'amount' => 'double', 'price' => 'double',
                      'note' => ['null', 'bytes', 'string'], 'status' => $status(['PAID', 'NEW'], ['default' => 'NEW']),
                      'extra' => ['type' => 'string', 'default' => 'x']]), 0,
        [['order_id' => 'o-1', 'amount' => 1999, 'qty' => 3, 'price' => 6.5, 'note' => 'n', 'tags' => ['a', 'b'], 'status' => 'SHIPPED', 'meta' => ['k' => 1]],
         ['order_id' => '', 'amount' => PHP_INT_MIN, 'qty' => -1, 'price' => -0.0, 'note' => null, 'tags' => [], 'status' => 'PAID', 'meta' => []]]],
    'tree, evolved' => [
        rec('Node', ['v' => 'int', 'kids' => ['type' => 'array', 'items' => 'Node'], 'next' => ['null', 'Node'], 'tag' => ['null', 'string', 'bytes']]),
        rec('Node', ['v' => 'long', 'kids' => ['type' => 'array', 'items' => 'Node'], 'next' => ['null', 'Node'], 'added' => ['type' => 'int', 'default' => 1]]), 0,
        [['v' => 1, 'kids' => [['v' => 2, 'kids' => [], 'tag' => 'leaf'], ['v' => 3, 'kids' => [['v' => 4, 'kids' => []]]]],
          'next' => ['v' => 5, 'kids' => [], 'next' => ['v' => 6, 'kids' => []]], 'tag' => "\0\1"]]],
    'union branches' => [rec('U', ['u' => ['null', 'int', 'string', 'boolean'], 'w' => ['type' => 'map', 'values' => ['int', 'float']]]),
        rec('U', ['u' => ['null', 'long', 'bytes'], 'w' => ['type' => 'map', 'values' => 'double']]), 0,
        [['u' => 5, 'w' => ['a' => 1, 'b' => 0.5]], ['u' => 'x', 'w' => []], ['u' => true, 'w' => ['c' => 2]]]],
    'logical types' => [$logical, null, Mirvo::DECODE_LOGICAL_TYPES,
        [['ms' => new DateTimeImmutable('2024-05-01 23:30:00.123+02:00'), 'us' => -1, 'local' => new DateTime('1999-12-31 23:59:59.999999'),
          'day' => new DateTimeImmutable('2000-02-29'), 'amount' => '-123456789012345678901234567.891', 'price' => '99.99',
          'id' => '123e4567-e89b-12d3-a456-426614174000', 'took' => new DateInterval('P1M2DT3S'), 'maybe' => 0, 'list' => ['1', '-0.001', 7]]]],
    'logical types, the same schema as reader' => [$logical, $logical, Mirvo::DECODE_LOGICAL_TYPES, []],
];
$cases['logical types, the same schema as reader'][3] = $cases['logical types'][3];

$seeds = [];
foreach ($cases as $name => [$writer, $reader, $flags, $values]) {
    $w = json_encode($writer);
    $r = $reader === null ? null : json_encode($reader);
    foreach ($values as $value) {
        $bytes = $m->encode($value, $w);
        $expected = @$m->decode($bytes, $w, $r, $flags);
        $seeds[] = [$w, $r, $flags, $bytes, $expected];
    }
}

$decoded = $refused = 0;
$broken = [];
for ($i = 0; $i < $count; $i++) {
    [$w, $r, $flags, $bytes, $expected] = $seeds[$i % count($seeds)];
    $length = strlen($bytes);
    switch ($i % 4) {
        case 0: // truncated
            $message = substr($bytes, 0, mt_rand(0, $length - 1));
            break;
        case 1: // one to three bits flipped
            $message = $bytes;
            for ($k = mt_rand(1, 3); $k > 0; $k--) {
                $at = mt_rand(0, $length - 1);
                $message[$at] = chr(ord($message[$at]) ^ (1 << mt_rand(0, 7)));
            }
            break;
        case 2: // random bytes
            $message = noise(mt_rand(0, 48));
            break;
        default: // a valid prefix followed by random bytes
            $message = substr($bytes, 0, mt_rand(0, $length)) . noise(mt_rand(1, 16));
            break;
    }
    // A union branch or symbol that the reader cannot take warns: not what is checked here.
    $result = @$m->decode($message, $w, $r, $flags);
    if ($result === false) {
        $refused++;
    } elseif ($result instanceof stdClass) {
        $decoded++;
    } else {
        $broken[] = bin2hex($message);
    }
    if ($i % 1000 === 0 && @$m->decode($bytes, $w, $r, $flags) != $expected) {
        $broken[] = 'valid message ' . bin2hex($bytes) . ' no longer decodes';
    }
}
$valid = array_filter(array_column($seeds, 4), fn($e) => $e instanceof stdClass);
var_dump(count($valid) === count($seeds) - 1, $broken, $decoded + $refused === $count, $decoded > 0, $refused > 0);
?>
--EXPECT--
bool(true)
array(0) {
}
bool(true)
bool(true)
bool(true)
