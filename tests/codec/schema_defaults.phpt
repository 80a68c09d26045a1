--TEST--
field defaults: checked against the field's type when the schema is parsed, and written for members the data does not have
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();

$enum = ['type' => 'enum', 'name' => 'Suit', 'symbols' => ['A', 'B']];
$fixed = ['type' => 'fixed', 'name' => 'Two', 'size' => 2];
$in = ['type' => 'record', 'name' => 'In', 'fields' => [['name' => 'x', 'type' => 'int', 'default' => 3],
                                                          ['name' => 'y', 'type' => 'string']]];
// type, default => the bytes of the default, written for an absent member without a warning.
$valid = [
    ['null', null], ['boolean', true], ['boolean', false], ['int', -2147483648], ['long', PHP_INT_MAX],
    ['float', 1.5], ['float', 2], ['double', -0.25], ['double', 1e300], ['string', "gr\u{fc}\u{df}e\0"],
    ['bytes', "\u{0}\u{7f}\u{80}\u{ff}"], [$fixed, "\u{ff}z"], [$enum, 'B'],
    [['type' => 'array', 'items' => 'int'], []], [['type' => 'array', 'items' => 'int'], [1, 2]],
    [['type' => 'map', 'values' => 'long'], new stdClass()], [['type' => 'map', 'values' => 'long'], ['k' => 1]],
    [['null', 'string'], null], [['string', 'null'], 'x'], [['int', 'long'], 7],
    [$in, ['y' => 'q']], [$in, ['x' => 1, 'y' => '', 'extra' => [1]]],
    [['type' => 'array', 'items' => ['null', $in]], [null]],
];
foreach ($valid as [$type, $default]) {
    $schema = json_encode(['type' => 'record', 'name' => 'R', 'fields' => [
        ['name' => 'v', 'type' => $type, 'default' => $default]]]);
    $bytes = $m->encode([], $schema);
    echo json_encode($type), ' ', json_encode($default), ': ', bin2hex($bytes),
        $m->decode($bytes, $schema) === false ? ' DOES NOT DECODE' : '', "\n";
}

// A member that is present wins over the default; absent members take their fields' defaults,
// nested ones too; a field without one refuses the record with a warning.
$schema = json_encode(['type' => 'record', 'name' => 'R', 'fields' => [
    ['name' => 'u', 'type' => ['null', 'long'], 'default' => null],
    ['name' => 'n', 'type' => 'int', 'default' => 42],
    ['name' => 'in', 'type' => $in],
    ['name' => 'plain', 'type' => 'int']]]);
echo bin2hex($m->encode(['u' => 5, 'n' => 1, 'in' => ['y' => 'a'], 'plain' => 2], $schema)), "\n";
echo bin2hex($m->encode(['in' => ['y' => 'b'], 'plain' => 2], $schema)), "\n";
var_dump($m->encode(['in' => ['y' => 'b']], $schema));

$invalid = [
    ['int', 'x'], ['int', '@1.0'], ['int', 2147483648], ['long', 9223372036854775808], ['boolean', 0],
    ['null', false], ['float', 1e39], ['double', '1'], ['string', 5], ['bytes', "\u{100}"],
    [$fixed, 'abc'], [$enum, 'C'], [$enum, 1], [['null', 'int'], 1], [['type' => 'array', 'items' => 'int'], [1, 'a']],
    [['type' => 'map', 'values' => 'int'], [1]], [$in, ['x' => 1]], [$in, []], [$in, 'y'],
    [['type' => 'array', 'items' => ['type' => 'map', 'values' => $enum]], [['k' => 'A'], ['k' => 'Z']]],
];
foreach ($invalid as [$type, $default]) {
    // '@…' stands for JSON text that PHP's encoder would not write ("1.0" is written as 1).
    $text = str_replace('"@1.0"', '1.0', json_encode(['type' => 'record', 'name' => 'R', 'fields' => [
        ['name' => 'v', 'type' => $type, 'default' => $default]]]));
    $refusal = decode_or_refusal($m, "\x02\x02\x02", $text);
    $message = preg_replace('/ in Command line code.*/s', '', run_with_module('(new Mirvo)->encode([], ' . var_export($text, true) . ');'));
    // decode refuses it as encode does: the same message, the same code.
    $same = is_string($refusal) && $message === 'Fatal error: Uncaught MirvoException: ' . preg_replace('/^INVALID_SCHEMA: /', '', $refusal);
    echo $same ? '' : 'decode differs: ' . json_encode($refusal) . ' ', preg_replace('/^.*invalid schema: /s', '', $message), "\n";
}

// Record defaults that repeat the defaults of other fields: a default that contains itself is
// refused, and so is one that a short text would make huge.
$cyclic = json_encode(['type' => 'record', 'name' => 'R', 'fields' => [
    ['name' => 'kids', 'type' => ['type' => 'array', 'items' => 'R'], 'default' => [new stdClass()]]]]);
// Twelve levels of records of eight fields, each taking the level below as its default: a
// text of 4 KB that describes 8^12 strings.
$previous = 'string';
$previous_default = 'abcdefghij';
for ($level = 0; $level < 12; $level++) {
    $fields = [];
    for ($f = 0; $f < 8; $f++) {
        $fields[] = ['name' => "f$f", 'type' => $f === 0 ? $previous : ($level ? 'L' . ($level - 1) : 'string'),
                     'default' => $previous_default];
    }
    $previous = ['type' => 'record', 'name' => "L$level", 'fields' => $fields];
    $previous_default = new stdClass();
}
$huge = json_encode(['type' => 'record', 'name' => 'Top', 'fields' => [['name' => 't', 'type' => $previous]]]);
// And 10,000 fields of a record type whose default is 512 KB: the bound counts them all.
$previous = 'string';
$previous_default = str_repeat('x', 1000);
for ($level = 0; $level < 3; $level++) {
    $fields = [];
    for ($f = 0; $f < 8; $f++) {
        $fields[] = ['name' => "f$f", 'type' => $f === 0 ? $previous : ($level ? 'L' . ($level - 1) : 'string'),
                     'default' => $previous_default];
    }
    $previous = ['type' => 'record', 'name' => "L$level", 'fields' => $fields];
    $previous_default = new stdClass();
}
$fields = [['name' => 'x0', 'type' => $previous, 'default' => new stdClass()]];
for ($i = 1; $i < 10000; $i++) {
    $fields[] = ['name' => "x$i", 'type' => 'L2', 'default' => new stdClass()];
}
$wide = json_encode(['type' => 'record', 'name' => 'Wide', 'fields' => $fields]);
$file = tempnam(sys_get_temp_dir(), 'mirvo');
foreach ([$cyclic, $huge, $wide] as $text) {
    file_put_contents($file, $text);
    $start = microtime(true);
    $message = run_with_module('(new Mirvo)->encode([], file_get_contents(' . var_export($file, true) . '));');
    echo preg_replace('/^.*invalid schema: | in Command line code.*/s', '', $message),
        microtime(true) - $start < (getenv('MIRVO_TEST_MODE') === 'valgrind' ? 120 : 20) ? '' : ' (slow)', "\n";
}
unlink($file);
?>
--EXPECTF--
"null" null: 
"boolean" true: 01
"boolean" false: 00
"int" -2147483648: ffffffff0f
"long" 9223372036854775807: feffffffffffffffff01
"float" 1.5: 0000c03f
"float" 2: 00000040
"double" -0.25: 000000000000d0bf
"double" 1.0e+300: 9c7500883ce4377e
"string" "gr\u00fc\u00dfe\u0000": 106772c3bcc39f6500
"bytes" "\u0000\u0080\u00ff": 08007f80ff
{"type":"fixed","name":"Two","size":2} "\u00ffz": ff7a
{"type":"enum","name":"Suit","symbols":["A","B"]} "B": 02
{"type":"array","items":"int"} []: 00
{"type":"array","items":"int"} [1,2]: 04020400
{"type":"map","values":"long"} {}: 00
{"type":"map","values":"long"} {"k":1}: 02026b0200
["null","string"] null: 00
["string","null"] "x": 000278
["int","long"] 7: 000e
{"type":"record","name":"In","fields":[{"name":"x","type":"int","default":3},{"name":"y","type":"string"}]} {"y":"q"}: 060271
{"type":"record","name":"In","fields":[{"name":"x","type":"int","default":3},{"name":"y","type":"string"}]} {"x":1,"y":"","extra":[1]}: 0200
{"type":"array","items":["null",{"type":"record","name":"In","fields":[{"name":"x","type":"int","default":3},{"name":"y","type":"string"}]}]} [null]: 020000
020a0206026104
005406026204

Warning: Mirvo::encode(): missing data member: 'plain' is in the schema but was not set! in %s on line %d
bool(false)
the default of field 'v' of record 'R' is not a value of its type: expected an integer that fits 32 bits, got a string
the default of field 'v' of record 'R' is not a value of its type: expected an integer that fits 32 bits, got a number
the default of field 'v' of record 'R' is not a value of its type: expected an integer that fits 32 bits, got an integer
the default of field 'v' of record 'R' is not a value of its type: expected an integer that fits 64 bits, got a number
the default of field 'v' of record 'R' is not a value of its type: expected true or false, got an integer
the default of field 'v' of record 'R' is not a value of its type: expected null, got a boolean
the default of field 'v' of record 'R' is not a value of its type: expected a number within a float's range, got a number
the default of field 'v' of record 'R' is not a value of its type: expected a number, got a string
the default of field 'v' of record 'R' is not a value of its type: expected a string, got an integer
the default of field 'v' of record 'R' is not a value of its type: a string of bytes holds only the characters U+0000 to U+00FF
the default of field 'v' of record 'R' is not a value of its type: expected 2 bytes for fixed 'Two', got 3
the default of field 'v' of record 'R' is not a value of its type: 'C' is not a symbol of enum 'Suit'
the default of field 'v' of record 'R' is not a value of its type: expected a symbol as a string, got an integer
the default of field 'v' of record 'R' is not a value of its type: expected null, got an integer (a union's default is a value of its first branch)
the default of field 'v' of record 'R' is not a value of its type: at '[1]', expected an integer that fits 32 bits, got a string
the default of field 'v' of record 'R' is not a value of its type: expected an object, got an array
the default of field 'v' of record 'R' is not a value of its type: at 'y', the member is missing and the field has no default
the default of field 'v' of record 'R' is not a value of its type: expected an object, got an array
the default of field 'v' of record 'R' is not a value of its type: expected an object, got a string
the default of field 'v' of record 'R' is not a value of its type: at '[1][k]', 'Z' is not a symbol of enum 'Suit'
the default of field 'kids' of record 'R' is not a value of its type: at '[0].kids', the member is missing and the field's own default contains itself
the default of field 'f2' of record 'L5' is not a value of its type: at 'f4', the value is too large
the default of field 'x54' of record 'Wide' is not a value of its type: at 'f2', the value is too large