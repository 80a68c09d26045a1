--TEST--
cross-check of schema resolution with Apache Avro for Python: data written under one schema reads the same into another on both sides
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

// A field is a type, or an array of the field's attributes with its 'type'.
function rec(string $name, array $fields): array
{
    $list = [];
    foreach ($fields as $field => $type) {
        $list[] = is_array($type) && isset($type['type']) && !isset($type['name']) && !isset($type['items'])
            && !isset($type['values']) && !isset($type['symbols'])
            ? ['name' => $field] + $type : ['name' => $field, 'type' => $type];
    }
    return ['type' => 'record', 'name' => $name, 'fields' => $list];
}

// What both sides read, in one form: strings and floats tagged, objects as arrays.
function form($value)
{
    if (is_array($value) && (isset($value['$b']) || isset($value['$f']))) {
        return $value;
    }
    if (is_object($value) || is_array($value)) {
        return array_map('form', is_object($value) ? get_object_vars($value) : $value);
    }
    if (is_string($value)) {
        return ['$b' => bin2hex($value)];
    }
    if (is_float($value)) {
        return ['$f' => bin2hex(pack('e', $value))];
    }
    return $value;
}

$line = fn(array $extra = []) => rec('Line', ['sku' => 'string', 'qty' => $extra ? 'long' : 'int'] + $extra);
$list = fn(array $extra = []) => rec('List', ['value' => $extra ? 'long' : 'int', 'next' => ['null', 'List']] + $extra);
$suit = fn(array $symbols) => ['type' => 'enum', 'name' => 'Suit', 'symbols' => $symbols];
$meta = rec('Meta', ['a' => 'int', 'b' => ['type' => 'array', 'items' => ['type' => 'map', 'values' => 'string']]]);

// (A writer's union read as a reader's other type is left out: Python 1.11 refuses such pairs
// whole.)
// name => [writer, reader, [value written => what is read, or null: refused], ...]
$cases = [
    'added fields with defaults' => [rec('R', ['id' => 'int', 'name' => 'string']), // one between the writer's
        rec('R', ['id' => 'int', 'country' => ['type' => 'string', 'default' => 'NL'], 'name' => 'string',
                  'tags' => ['type' => ['type' => 'array', 'items' => 'string'], 'default' => ['a', 'b']],
                  'score' => ['type' => ['null', 'double'], 'default' => null],
                  'line' => ['type' => $line(), 'default' => ['sku' => 'none', 'qty' => 0]]]),
        [[['id' => 1, 'name' => 'x'], ['id' => 1, 'country' => 'NL', 'name' => 'x', 'tags' => ['a', 'b'], 'score' => null,
            'line' => ['sku' => 'none', 'qty' => 0]]]]],
    'removed fields' => [rec('R', ['id' => 'int', 'secret' => 'string', 'meta' => $meta, 'opt' => ['null', 'string'],
                                   'm' => ['type' => 'map', 'values' => 'Meta'], 'name' => 'string']),
        rec('R', ['id' => 'int', 'name' => 'string']),
        [[['id' => 7, 'secret' => 's', 'meta' => ['a' => 1, 'b' => [['k' => 'v'], []]], 'opt' => 'o',
            'm' => ['x' => ['a' => 2, 'b' => []]], 'name' => 'kept'], ['id' => 7, 'name' => 'kept']]]],
    'promoted types' => [rec('R', ['a' => 'int', 'b' => 'int', 'c' => 'int', 'd' => 'long', 'e' => 'long', 'f' => 'float']),
        rec('R', ['a' => 'long', 'b' => 'float', 'c' => 'double', 'd' => 'float', 'e' => 'double', 'f' => 'double']),
        [[['a' => -5, 'b' => 16777217, 'c' => 2147483647, 'd' => (1 << 53) + 1, 'e' => PHP_INT_MAX, 'f' => 0.1],
          ['a' => -5, 'b' => 16777216.0, 'c' => 2147483647.0, 'd' => 9007199254740992.0, 'e' => 9.2233720368547758e18,
           'f' => 0.10000000149011612]]]],
    'renamed by an alias, reordered' => [rec('R', ['a' => 'int', 'old_name' => 'string', 'b' => 'int']),
        rec('R', ['b' => 'int', 'new_name' => ['type' => 'string', 'aliases' => ['old_name']], 'a' => 'int']),
        [[['a' => 1, 'old_name' => 'n', 'b' => 2], ['b' => 2, 'new_name' => 'n', 'a' => 1]]]],
    'enum grown' => [rec('R', ['s' => $suit(['HEARTS', 'SPADES'])]), rec('R', ['s' => $suit(['CLUBS', 'SPADES', 'HEARTS', 'DIAMONDS'])]),
        [[['s' => 'HEARTS'], ['s' => 'HEARTS']], [['s' => 'SPADES'], ['s' => 'SPADES']]]],
    'union grown' => [rec('R', ['u' => ['null', 'int']]), rec('R', ['u' => ['null', 'string', 'long']]),
        [[['u' => 5], ['u' => 5]], [['u' => null], ['u' => null]]]],
    'union shrunk' => [rec('R', ['u' => ['null', 'int', 'string']]), rec('R', ['u' => ['null', 'long']]),
        [[['u' => 5], ['u' => 5]], [['u' => null], ['u' => null]], [['u' => 'x'], null]]],
    'into a union' => [rec('R', ['v' => 'int', 'w' => 'string']), rec('R', ['v' => ['null', 'double'], 'w' => ['null', 'string']]),
        [[['v' => 5, 'w' => ''], ['v' => 5.0, 'w' => '']]]],
    'records in arrays and maps' => [rec('R', ['items' => ['type' => 'array', 'items' => $line()],
                                               'by_sku' => ['type' => 'map', 'values' => 'Line']]),
        rec('R', ['items' => ['type' => 'array', 'items' => $line(['note' => ['type' => 'string', 'default' => '-']])],
                  'by_sku' => ['type' => 'map', 'values' => 'Line']]),
        [[['items' => [['sku' => 'a', 'qty' => 1], ['sku' => 'b', 'qty' => -2]], 'by_sku' => ['a' => ['sku' => 'a', 'qty' => 3]]],
          ['items' => [['sku' => 'a', 'qty' => 1, 'note' => '-'], ['sku' => 'b', 'qty' => -2, 'note' => '-']],
           'by_sku' => ['a' => ['sku' => 'a', 'qty' => 3, 'note' => '-']]]]]],
    'recursive' => [$list(), $list(['extra' => ['type' => 'int', 'default' => 0]]),
        [[['value' => 1, 'next' => ['value' => 2, 'next' => null]],
          ['value' => 1, 'next' => ['value' => 2, 'next' => null, 'extra' => 0], 'extra' => 0]]]],
    'record in a union' => [rec('R', ['r' => ['null', rec('In', ['a' => 'int'])]]),
        rec('R', ['r' => ['null', rec('In', ['a' => 'int', 'b' => ['type' => 'string', 'default' => 'd']])]]),
        [[['r' => ['a' => 1]], ['r' => ['a' => 1, 'b' => 'd']]], [['r' => null], ['r' => null]]]],
    'unchanged' => [rec('R', ['f' => ['type' => 'fixed', 'name' => 'F', 'size' => 2], 'e' => $suit(['A', 'B']), 'm' => $meta]),
        rec('R', ['f' => ['type' => 'fixed', 'name' => 'F', 'size' => 2], 'e' => $suit(['A', 'B']), 'm' => $meta]),
        [[['f' => 'xy', 'e' => 'B', 'm' => ['a' => 3, 'b' => [['p' => 'q']]]], ['f' => 'xy', 'e' => 'B', 'm' => ['a' => 3, 'b' => [['p' => 'q']]]]]]],
];

$input = [];
$reads = [];
foreach ($cases as $name => [$writer, $reader, $pairs]) {
    foreach ($pairs as [$value, $expected]) {
        $bytes = $m->encode($value, json_encode($writer));
        $input[] = ['schema' => $writer, 'reader' => $reader, 'php' => bin2hex($bytes)];
        $reads[] = [$name, $bytes, $writer, $reader, $expected];
    }
}
$process = proc_open(['/usr/bin/python3', __DIR__ . '/crosscheck.py'], [0 => ['pipe', 'r'], 1 => ['pipe', 'w']], $pipes);
fwrite($pipes[0], json_encode($input));
fclose($pipes[0]);
$results = json_decode(stream_get_contents($pipes[1]), true);
proc_close($process);

$outcome = [];
foreach ($reads as $i => [$name, $bytes, $writer, $reader, $expected]) {
    $python = $results[$i] ?? ['error' => 'no result'];
    $ours = @$m->decode($bytes, json_encode($writer), json_encode($reader));
    $warning = error_get_last()['message'] ?? '';
    error_clear_last();
    if (isset($python['error'])) {
        $outcome[$name][] = "python failed: {$python['error']}";
    } elseif ($expected === null) {
        $outcome[$name][] = isset($python['refused']) && $ours === false ? "both refuse ($warning)"
            : 'python ' . json_encode($python) . ', php ' . json_encode(form($ours));
    } else {
        $want = json_encode(form($expected));
        $problems = [];
        if (!isset($python['resolved']) || json_encode($python['resolved']) !== $want) {
            $problems[] = 'python read ' . json_encode($python);
        }
        if ($ours === false || json_encode(form($ours)) !== $want) {
            $problems[] = 'php read ' . ($ours === false ? "false ($warning)" : json_encode(form($ours)));
        }
        $outcome[$name][] = $problems ? implode('; ', $problems) : 'same';
    }
}
foreach ($outcome as $name => $lines) {
    echo $name, ': ', implode(', ', $lines), "\n";
}
?>
--EXPECT--
added fields with defaults: same
removed fields: same
promoted types: same
renamed by an alias, reordered: same
enum grown: same, same
union grown: same, same
union shrunk: same, same, both refuse (Mirvo::decode(): schema resolution failed: at 'u': no branch of the reader's union takes the writer's string)
into a union: same
records in arrays and maps: same
recursive: same
record in a union: same, same
unchanged: same
