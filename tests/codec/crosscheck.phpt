--TEST--
cross-check with Apache Avro for Python: equal bytes both ways, and each side reads the other's bytes to equal values
--EXTENSIONS--
mirvo
--SKIPIF--
<?php
if (!is_executable('/usr/bin/python3')
    || trim((string)shell_exec("/usr/bin/python3 -c 'import avro.io; print(1)' 2>/dev/null")) !== '1') {
    die('skip python3-avro is not installed');
}
?>
--FILE--
<?php
$m = new Mirvo();

// A field's type, or ['type' => …, 'default' => …] for a field with a default.
function rec(string $name, array $fields, array $extra = []): array
{
    $list = [];
    foreach ($fields as $field => $type) {
        $list[] = is_array($type) && array_key_exists('default', $type)
            ? ['name' => $field] + $type : ['name' => $field, 'type' => $type];
    }
    return ['type' => 'record', 'name' => $name] + $extra + ['fields' => $list];
}

// The values in the form both sides compare: strings and floats tagged, objects as maps.
function tagged($value)
{
    if (is_string($value)) {
        return ['$b' => bin2hex($value)];
    }
    if (is_float($value)) {
        return ['$f' => bin2hex(pack('e', $value))];
    }
    if (is_object($value)) {
        $value = get_object_vars($value);
    }
    if (is_array($value)) {
        $out = array_map('tagged', $value);
        return array_is_list($value) ? $out : (object)$out;
    }
    return $value;
}

$enum = ['type' => 'enum', 'name' => 'Suit', 'symbols' => ['HEARTS', 'SPADES', 'CLUBS']];
$fixed = ['type' => 'fixed', 'name' => 'Id', 'size' => 4];
$point = rec('Point', ['x' => 'int', 'y' => 'double', 'label' => ['null', 'string']]);

$cases = [
    [rec('Ints', ['a' => 'int', 'b' => 'int', 'c' => 'int', 'd' => 'int']), ['a' => 0, 'b' => -1, 'c' => 2147483647, 'd' => -2147483648]],
    [rec('Longs', ['a' => 'long', 'b' => 'long', 'c' => 'long', 'd' => 'long']), ['a' => PHP_INT_MAX, 'b' => PHP_INT_MIN, 'c' => 1700000000000, 'd' => -64]],
    [rec('Floats', ['a' => 'float', 'b' => 'float', 'c' => 'float', 'd' => 'float', 'e' => 'float', 'f' => 'float', 'g' => 'float']),
        ['a' => 1.5, 'b' => -0.0, 'c' => INF, 'd' => -INF, 'e' => NAN, 'f' => 3.4028234663852886e38, 'g' => 1.401298464324817e-45]],
    [rec('Doubles', ['a' => 'double', 'b' => 'double', 'c' => 'double', 'd' => 'double', 'e' => 'double', 'f' => 'double']),
        ['a' => 6.66, 'b' => -0.0, 'c' => INF, 'd' => NAN, 'e' => PHP_FLOAT_MAX, 'f' => 4.9e-324]],
    [rec('Bools', ['t' => 'boolean', 'f' => 'boolean', 'n' => 'null']), ['t' => true, 'f' => false, 'n' => null]],
    [rec('Strings', ['empty' => 'string', 'nul' => 'string', 'text' => 'string', 'long' => 'string']),
        ['empty' => '', 'nul' => "a\0b\0", 'text' => 'Grüße, 世界 🎉', 'long' => str_repeat('xyz', 100)]],
    [rec('Bytes', ['empty' => 'bytes', 'all' => 'bytes']), ['empty' => '', 'all' => implode('', array_map('chr', range(0, 255)))]],
    [rec('Named', ['suit' => $enum, 'id' => $fixed, 'again' => 'Suit']), ['suit' => 'CLUBS', 'id' => "\0\1\xfe\xff", 'again' => 'HEARTS']],
    [rec('Nested', ['p' => $point, 'q' => 'Point']),
        ['p' => ['x' => 1, 'y' => 2.5, 'label' => 'first'], 'q' => ['x' => -1, 'y' => -0.5, 'label' => null]]],
    [rec('Arrays', ['none' => ['type' => 'array', 'items' => 'int'], 'points' => ['type' => 'array', 'items' => $point],
                    'deep' => ['type' => 'array', 'items' => ['type' => 'array', 'items' => 'string']]]),
        ['none' => [], 'points' => [['x' => 1, 'y' => 1.0, 'label' => null], ['x' => 2, 'y' => 0.25, 'label' => 'b']],
         'deep' => [[], ['a', ''], ["\0"]]]],
    [rec('Maps', ['empty' => ['type' => 'map', 'values' => 'long'],
                  'lists' => ['type' => 'map', 'values' => ['type' => 'array', 'items' => 'long']],
                  'named' => ['type' => 'map', 'values' => $enum]]),
        ['empty' => [], 'lists' => ['a' => [1, 2], 'é' => [], 'z' => [PHP_INT_MIN]], 'named' => ['k' => 'SPADES']]],
    [rec('Unions', ['n' => ['null', 'string'], 's' => ['null', 'string'], 't' => ['string', 'null'],
                    'w' => ['null', 'int', 'long'], 'f' => ['null', 'float', 'string'], 'e' => ['null', $enum, 'int'],
                    'o' => ['null', 'string', $fixed], 'r' => ['null', $point],
                    'a' => ['null', ['type' => 'array', 'items' => 'int']], 'm' => ['null', ['type' => 'map', 'values' => 'int']]]),
        ['n' => null, 's' => 'yes', 't' => 'first', 'w' => 1 << 40, 'f' => 0.5, 'e' => 'HEARTS',
         'o' => 'free text', 'r' => ['x' => 3, 'y' => 3.0, 'label' => 'r'], 'a' => [7, 8], 'm' => ['k' => 9]]],
    // Members that fit more than one branch: we take the first, Python's writer the last
    // (both are valid encodings), so only the reads are compared.
    [rec('UnionChoice', ['i' => ['null', 'int', 'long'], 'f' => ['null', 'float', 'double'], 'e' => ['null', $enum, 'string']]),
        ['i' => 5, 'f' => 0.5, 'e' => 'HEARTS'], 'reads only'],
    [rec('InArrays', ['u' => ['type' => 'array', 'items' => ['null', 'long', 'string']],
                      'v' => ['type' => 'map', 'values' => ['null', $point]]]),
        ['u' => [null, 1, 'two'], 'v' => ['a' => null, 'b' => ['x' => 0, 'y' => 0.0, 'label' => null]]]],
    [rec('List', ['value' => 'long', 'next' => ['null', 'List']], ['namespace_abc' => 'linked']),
        ['value' => 1, 'next' => ['value' => 2, 'next' => ['value' => 3, 'next' => null]]]],
    [rec('OrderPlaced', ['order_id' => 'string', 'merchant_id' => 'string', 'amount_cents' => 'long', 'currency' => 'string',
                         'quantity' => 'int', 'unit_price' => 'double', 'gift' => 'boolean', 'note' => ['null', 'string'],
                         'weight' => 'float', 'created_at' => 'long']),
        ['order_id' => 'ord-123456', 'merchant_id' => 'm-42', 'amount_cents' => 1999, 'currency' => 'EUR', 'quantity' => 3,
         'unit_price' => 6.66, 'gift' => true, 'note' => 'thanks', 'weight' => 1.5, 'created_at' => 1700000000000]],
    // Complex-type words as type names, and a record named in the namespace of the record it
    // is declared in (given under both attributes: ours reads namespace_abc). Python takes an
    // empty namespace as none given, not as the null namespace, so that case is not here.
    [rec('Names', ['e' => ['type' => 'enum', 'name' => 'record', 'symbols' => ['A', 'B']], 'f' => ['type' => 'fixed', 'name' => 'map', 'size' => 2],
                   'again' => 'record', 'f2' => 'map', 'in' => rec('In', ['x' => rec('X', ['n' => 'long', 'm' => 'string'])],
                       ['namespace_abc' => 'M', 'namespace' => 'M']), 'x' => 'M.X']),
        ['e' => 'B', 'f' => 'zz', 'again' => 'A', 'f2' => 'yy', 'in' => ['x' => ['n' => 1, 'm' => 'cd']], 'x' => ['n' => -1, 'm' => 'ef']]],
    // Members left out take the fields' defaults (bytes defaults in ASCII: Python encodes them
    // as UTF-8, where Avro takes each character as one byte).
    [rec('Defaults', ['p' => 'int',
        'i' => ['type' => 'int', 'default' => -7], 'l' => ['type' => 'long', 'default' => 1 << 40],
        'f' => ['type' => 'float', 'default' => 0.5], 'd' => ['type' => 'double', 'default' => -1.25],
        'b' => ['type' => 'boolean', 'default' => true], 's' => ['type' => 'string', 'default' => 'hé 世界'],
        'by' => ['type' => 'bytes', 'default' => "ab\0"], 'e' => ['type' => $enum, 'default' => 'SPADES'],
        'fx' => ['type' => $fixed, 'default' => 'abcd'], 'a' => ['type' => ['type' => 'array', 'items' => 'int'], 'default' => [1, 2]],
        'm' => ['type' => ['type' => 'map', 'values' => 'string'], 'default' => ['k' => 'v']],
        'u' => ['type' => ['null', 'string'], 'default' => null], 'u2' => ['type' => ['string', 'null'], 'default' => 'x'],
        'r' => ['type' => rec('In', ['x' => ['type' => 'int', 'default' => 3], 'y' => 'string']), 'default' => ['y' => 'q']],
        'ra' => ['type' => ['type' => 'array', 'items' => 'In'], 'default' => [['x' => 1, 'y' => 'z'], ['y' => '']]]]),
        ['p' => 1, 'l' => 5], null,
        ['p' => 1, 'i' => -7, 'l' => 5, 'f' => 0.5, 'd' => -1.25, 'b' => true, 's' => 'hé 世界', 'by' => "ab\0", 'e' => 'SPADES',
         'fx' => 'abcd', 'a' => [1, 2], 'm' => ['k' => 'v'], 'u' => null, 'u2' => 'x', 'r' => ['x' => 3, 'y' => 'q'],
         'ra' => [['x' => 1, 'y' => 'z'], ['x' => 3, 'y' => '']]]],
];

$input = [];
foreach ($cases as $i => [$schema, $value]) {
    $bytes = $m->encode((object)$value, json_encode($schema));
    $input[] = ['schema' => $schema, 'value' => tagged($value), 'php' => bin2hex((string)$bytes)];
}
$process = proc_open(['/usr/bin/python3', __DIR__ . '/crosscheck.py'], [0 => ['pipe', 'r'], 1 => ['pipe', 'w']], $pipes);
fwrite($pipes[0], json_encode($input));
fclose($pipes[0]);
$results = json_decode(stream_get_contents($pipes[1]), true);
proc_close($process);

$expected_json = fn($v) => json_encode(tagged($v));
foreach ($cases as $i => $case) {
    [$schema, $value] = $case;
    $reads_only = isset($case[2]);
    $value = $case[3] ?? $value; // what both sides read, defaults included
    $name = $schema['name'];
    $python = $results[$i] ?? ['error' => 'no result'];
    if (isset($python['error'])) {
        echo "$name: python failed: {$python['error']}\n";
        continue;
    }
    $problems = [];
    if ($reads_only === ($python['bytes'] === $input[$i]['php'])) {
        $problems[] = "bytes differ: php {$input[$i]['php']} python {$python['bytes']}";
    }
    if (json_encode($python['decoded']) !== json_encode(json_decode($expected_json($value), true))) {
        $problems[] = 'python read ' . json_encode($python['decoded']);
    }
    $ours = $m->decode(hex2bin($python['bytes']), json_encode($schema));
    if ($ours === false || $expected_json($ours) !== $expected_json($value)) {
        $problems[] = 'php read ' . ($ours === false ? 'false' : $expected_json($ours));
    }
    echo $name, ': ', $problems ? implode('; ', $problems) : 'same', "\n";
}
?>
--EXPECT--
Ints: same
Longs: same
Floats: same
Doubles: same
Bools: same
Strings: same
Bytes: same
Named: same
Nested: same
Arrays: same
Maps: same
Unions: same
UnionChoice: same
InArrays: same
List: same
OrderPlaced: same
Names: same
Defaults: same
