--TEST--
decode fuzz: random, truncated and bit-flipped messages never crash, hang or leak, and valid messages still decode
--EXTENSIONS--
mirvo
--FILE--
<?php
// MIRVO_FUZZ_COUNT sets the number of messages (the valgrind run uses fewer).
$count = (int)getenv('MIRVO_FUZZ_COUNT') ?: 200000;
$m = new Mirvo();
mt_srand(20261222); // reproducible: the same messages on every run

function noise(int $length): string
{
    $bytes = '';
    for ($i = 0; $i < $length; $i++) {
        $bytes .= chr(mt_rand(0, 255));
    }
    return $bytes;
}

$suit = ['type' => 'enum', 'name' => 'Suit', 'symbols' => ['A', 'B', 'C']];
$nulls = [];
for ($i = 0; $i < 64; $i++) {
    $nulls[] = ['name' => "n$i", 'type' => 'null'];
}
$schemas = [
    'order' => ['type' => 'record', 'name' => 'OrderPlaced', 'fields' => [
        ['name' => 'order_id', 'type' => 'string'], ['name' => 'amount_cents', 'type' => 'long'],
        ['name' => 'quantity', 'type' => 'int'], ['name' => 'unit_price', 'type' => 'double'],
        ['name' => 'gift', 'type' => 'boolean'], ['name' => 'note', 'type' => ['null', 'string']],
        ['name' => 'weight', 'type' => 'float']]],
    'tree' => ['type' => 'record', 'name' => 'Node', 'fields' => [
        ['name' => 'v', 'type' => 'long'],
        ['name' => 'kids', 'type' => ['type' => 'array', 'items' => 'Node']],
        ['name' => 'next', 'type' => ['null', 'Node']],
        ['name' => 'tag', 'type' => ['null', 'string', 'bytes']]]],
    'nested' => ['type' => 'record', 'name' => 'Nested', 'fields' => [
        ['name' => 'm', 'type' => ['type' => 'map', 'values' => ['type' => 'array', 'items' => ['null', 'double', $suit]]]],
        ['name' => 'id', 'type' => ['type' => 'fixed', 'name' => 'Id', 'size' => 4]],
        ['name' => 's', 'type' => 'Suit']]],
    'empty items' => ['type' => 'record', 'name' => 'Empty', 'fields' => [
        ['name' => 'nulls', 'type' => ['type' => 'array', 'items' => 'null']],
        ['name' => 'zero', 'type' => ['type' => 'array', 'items' => ['type' => 'fixed', 'name' => 'Z', 'size' => 0]]],
        ['name' => 'n', 'type' => 'int']]],
    // Records that take no bytes, many values each (the free-value bound), and booleans.
    'free values' => ['type' => 'record', 'name' => 'Free', 'fields' => [
        ['name' => 'a', 'type' => ['type' => 'array', 'items' => ['type' => 'record', 'name' => 'N', 'fields' => $nulls]]],
        ['name' => 'b', 'type' => ['type' => 'array', 'items' => 'boolean']],
        ['name' => 'c', 'type' => ['type' => 'array', 'items' => ['type' => 'record', 'name' => 'One', 'fields' => [
            ['name' => 'i', 'type' => 'int'], ['name' => 'n', 'type' => 'N']]]]]]],
];
$values = [
    'order' => [(object)['order_id' => 'ord-1', 'amount_cents' => 1999, 'quantity' => 3, 'unit_price' => 6.66,
                         'gift' => true, 'note' => 'thanks', 'weight' => 1.5],
                (object)['order_id' => '', 'amount_cents' => PHP_INT_MIN, 'quantity' => -1, 'unit_price' => -0.0,
                         'gift' => false, 'note' => null, 'weight' => 0.0]],
    'tree' => [(object)['v' => 1, 'kids' => [['v' => 2, 'kids' => [], 'tag' => 'leaf'], ['v' => 3, 'kids' => [['v' => 4, 'kids' => []]]]],
                        'next' => ['v' => 5, 'kids' => [], 'next' => ['v' => 6, 'kids' => []]], 'tag' => "\0\1"]],
    'nested' => [(object)['m' => ['a' => [null, 1.5, 'B'], 'b' => [], 'c' => ['C', 'A']], 'id' => 'abcd', 's' => 'C']],
    'empty items' => [(object)['nulls' => [null, null, null], 'zero' => ['', ''], 'n' => 7]],
    'free values' => [(object)['a' => array_fill(0, 3, array_fill_keys(array_column($nulls, 'name'), null)),
                               'b' => [true, false, true], 'c' => [['i' => 1, 'n' => $seed_nulls = array_fill_keys(array_column($nulls, 'name'), null)], ['i' => -1, 'n' => $seed_nulls]]]],
];

$seeds = [];
foreach ($schemas as $name => $schema) {
    $text = json_encode($schema);
    foreach ($values[$name] as $value) {
        $bytes = $m->encode($value, $text);
        $seeds[] = [$text, $bytes, $m->decode($bytes, $text)];
    }
}

$decoded = $refused = 0;
$broken = [];
$start = hrtime(true);
for ($i = 0; $i < $count; $i++) {
    [$text, $bytes, $expected] = $seeds[$i % count($seeds)];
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
    $r = $m->decode($message, $text);
    if ($r === false) {
        $refused++;
    } elseif ($r instanceof stdClass) {
        $decoded++;
    } else {
        $broken[] = bin2hex($message);
    }
    if ($i % 1000 === 0 && $m->decode($bytes, $text) != $expected) {
        $broken[] = 'valid message ' . bin2hex($bytes) . ' no longer decodes';
    }
}
$seconds = (hrtime(true) - $start) / 1e9;
if (getenv('MIRVO_FUZZ_VERBOSE')) {
    fprintf(STDERR, "%d messages in %.2f s: %d decoded, %d refused\n", $count, $seconds, $decoded, $refused);
}
var_dump($broken, $decoded + $refused === $count, $decoded > 0, $refused > 0);
?>
--EXPECT--
array(0) {
}
bool(true)
bool(true)
bool(true)
