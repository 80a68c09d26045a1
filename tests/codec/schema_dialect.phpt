--TEST--
schema dialect: namespaces from "namespace_abc" only, qualified names and references, plain identifiers, and the reasons for refusing a schema
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();

function rec(string $name, array $fields, array $extra = []): array
{
    return ['type' => 'record', 'name' => $name] + $extra + ['fields' => $fields];
}
function field(string $name, $type): array
{
    return ['name' => $name, 'type' => $type];
}
$enum = ['type' => 'enum', 'name' => 'E', 'symbols' => ['A']];
// Long lists (named types, union branches, fields, symbols) are checked through hash tables.
$many = fn(string $prefix, int $n) => array_map(fn($i) => "$prefix$i", range(1, $n));
$named = fn(array $names) => array_map(fn($name) => field("f_$name", ['type' => 'fixed', 'name' => $name, 'size' => 1]), $names);

$valid = [
    'dotted reference to a namespace_abc record' =>
        rec('R', [field('next', ['null', 'N.R'])], ['namespace_abc' => 'N']),
    'bare reference in the record\'s own namespace' =>
        rec('R', [field('next', ['null', 'R'])], ['namespace_abc' => 'N']),
    '"namespace" is not read' =>
        rec('R', [field('next', ['null', 'R'])], ['namespace' => 'N']),
    'nested types take the enclosing namespace' =>
        rec('R', [field('a', rec('In', [field('e', $enum)])), field('b', 'In'), field('c', 'N.E')], ['namespace_abc' => 'N']),
    'a nested namespace_abc is reached by its full name' =>
        rec('R', [field('a', rec('In', [field('x', 'int')], ['namespace_abc' => 'M'])), field('b', 'M.In')], ['namespace_abc' => 'N']),
    'one name under two namespace_abc values' =>
        rec('R', [field('a', rec('X', [field('x', 'int')], ['namespace_abc' => 'P'])),
                  field('b', rec('X', [field('y', 'int')], ['namespace_abc' => 'Q']))]),
    'a non-string namespace_abc is ignored' =>
        rec('R', [field('next', ['null', 'R'])], ['namespace_abc' => 7]),
    'unknown attributes are ignored' =>
        rec('R', [field('a', 'int') + ['doc' => 'x', 'default' => 1]], ['doc' => 'y', 'aliases' => ['Z']]),
    'type objects around primitives and references' =>
        rec('R', [field('a', ['type' => 'long']), field('b', ['type' => 'array', 'items' => ['type' => 'R']])]),
    'complex-type words name types and are referred to' =>
        rec('R', [field('a', ['type' => 'enum', 'name' => 'record', 'symbols' => ['A']]),
                  field('b', ['type' => 'fixed', 'name' => 'map', 'size' => 1]), field('c', 'record'), field('d', ['null', 'map'])]),
    'an empty namespace_abc is the null namespace' =>
        rec('R', [field('a', rec('X', [field('next', ['null', 'X']), field('e', $enum)], ['namespace_abc' => ''])),
                  field('b', 'X'), field('c', 'E')]),
    'aliases of types and fields' =>
        rec('R', [field('a', 'int') + ['aliases' => ['old_a', 'b2']],
                  field('e', ['type' => 'enum', 'name' => 'E', 'symbols' => ['A'], 'aliases' => ['Old', 'x.y.Z'], 'default' => 'A'])],
            ['aliases' => [], 'namespace_abc' => 'a.b_2.C']),
    'null aliases are none' => rec('R', [field('a', 'int') + ['aliases' => null]], ['aliases' => null]),
    '40 named types, referred to and in a union' =>
        rec('R', array_merge($named($many('T', 40)), [field('u', array_merge(['null'], $many('T', 40))), field('r', 'T33')])),
    'top-level union' => ['null', 'string'],
    'top-level primitive object' => ['type' => 'string'],
    'a key given twice keeps the last value' => null,
];
foreach ($valid as $label => $schema) {
    $text = $schema === null ? '{"type":"record","name":"R","fields":"x","fields":[{"name":"a","type":"int"}]}'
                             : json_encode($schema);
    try {
        @$m->encode(new stdClass(), $text); // the empty record may be refused; the schema is not
        echo "valid: $label\n";
    } catch (MirvoException $e) {
        echo "FAILED: $label: {$e->getMessage()}\n";
    }
}
// The text ends at its first NUL byte.
var_dump(is_string($m->encode((object)['a' => 1], json_encode(rec('R', [field('a', 'int')])) . "\0garbage")));

$invalid = [
    '"string"',
    '{"type":"record"',
    '',
    "\0" . json_encode(rec('R', [field('a', 'int')])),
    json_encode(rec('R', [field('next', ['null', 'N.R'])], ['namespace' => 'N'])),
    json_encode(rec('a.b', [field('x', 'int')])),
    json_encode(rec('R', [field('x.y', 'int')])),
    json_encode(rec('R', [field('1x', 'int')])),
    json_encode(rec('R', [field('a', 'Missing')], ['namespace_abc' => 'N'])),
    json_encode(rec('R', [field('a', rec('In', [field('x', 'int')], ['namespace_abc' => 'M'])), field('b', 'In')], ['namespace_abc' => 'N'])),
    json_encode(rec('R', [field('a', 'Later'), field('b', rec('Later', [field('x', 'int')]))])),
    json_encode(rec('R', [field('a', rec('X', [field('x', 'int')], ['namespace' => 'P'])),
                          field('b', rec('X', [field('y', 'int')], ['namespace' => 'Q']))])),
    json_encode(rec('R', [field('a', 'int'), field('a', 'long')])),
    json_encode(rec('R', [])),
    json_encode(rec('R', [['name' => 'a']])),
    json_encode(rec('R', [field('a', ['type' => ['int']])])),
    json_encode(rec('R', [field('a', 'record')])),
    json_encode(rec('R', [field('a', ['type' => 'array'])])),
    json_encode(rec('R', [field('a', ['type' => 'map', 'items' => 'int'])])),
    json_encode(rec('R', [field('a', ['type' => 'enum', 'name' => 'E', 'symbols' => []])])),
    json_encode(rec('R', [field('a', ['type' => 'enum', 'name' => 'E', 'symbols' => ['A', 'A']])])),
    json_encode(rec('R', [field('a', ['type' => 'fixed', 'name' => 'F', 'size' => -1])])),
    json_encode(rec('R', [field('a', ['type' => 'fixed', 'name' => 'F', 'size' => 1.5])])),
    json_encode(rec('R', [field('a', ['null', ['int', 'string']])])),
    json_encode(rec('R', [field('a', ['null', 'int', 'null'])])),
    json_encode(rec('R', [field('a', [])])),
    json_encode(rec('R', [field('a', 5)])),
    json_encode(rec('R', array_merge($named($many('T', 40)), [field('again', ['type' => 'fixed', 'name' => 'T3', 'size' => 1])]))),
    json_encode(rec('R', array_merge($named($many('T', 40)), [field('u', array_merge($many('T', 40), ['T21']))]))),
    json_encode(rec('R', array_map(fn($name) => field($name, 'int'), array_merge($many('f', 40), ['f39'])))),
    json_encode(rec('R', [field('e', ['type' => 'enum', 'name' => 'E', 'symbols' => array_merge($many('S', 40), ['S2'])])])),
    json_encode(rec('R', [field('a', 'int')], ['aliases' => 'Old'])),
    json_encode(rec('R', [field('a', 'int')], ['aliases' => ['Old', '1x']])),
    json_encode(rec('R', [field('a', ['type' => 'fixed', 'name' => 'F', 'size' => 1, 'aliases' => ['a..b']])])),
    json_encode(rec('R', [field('a', 'int') + ['aliases' => ['x.y']]])),
    json_encode(rec('R', [field('a', 'int') + ['aliases' => [7]]])),
    json_encode(rec('R', [field('a', ['type' => 'enum', 'name' => 'E', 'symbols' => ['A'], 'default' => 'B'])])),
    json_encode(rec('R', [field('a', 'int')], ['namespace_abc' => '1x'])),
    json_encode(rec('R', [field('a', 'int')], ['namespace_abc' => 'a..b'])),
    json_encode(rec('R', [field('a', 'int')], ['namespace_abc' => 'a b'])),
    json_encode(rec('R', [field('a', 'int')], ['namespace_abc' => '.a'])),
    json_encode(rec('R', [field('a', 'int')], ['namespace_abc' => 'a.'])),
    json_encode(rec('R', [field('a', 'int')], ['namespace_abc' => 'a-b'])),
    json_encode(rec('R', [field('a', 'int')], ['namespace_abc' => 'ä'])),
    json_encode(rec('R', [field('a', rec('X', [field('x', 'int')], ['namespace_abc' => ''])), field('b', 'N.X')], ['namespace_abc' => 'N'])),
];
foreach ($invalid as $text) {
    // encode throws the reason, which ends the script uncaught; decode throws the same.
    $refusal = decode_or_refusal($m, "\x02", $text);
    $message = preg_replace('/ in Command line code.*/s', '', run_with_module('(new Mirvo)->encode(new stdClass, ' . var_export($text, true) . ');'));
    $same = is_string($refusal) && $message === 'Fatal error: Uncaught MirvoException: ' . preg_replace('/^INVALID_SCHEMA: /', '', $refusal);
    echo $same ? '' : 'decode differs: ' . json_encode($refusal) . ' ', $message, "\n";
}
?>
--EXPECT--
valid: dotted reference to a namespace_abc record
valid: bare reference in the record's own namespace
valid: "namespace" is not read
valid: nested types take the enclosing namespace
valid: a nested namespace_abc is reached by its full name
valid: one name under two namespace_abc values
valid: a non-string namespace_abc is ignored
valid: unknown attributes are ignored
valid: type objects around primitives and references
valid: complex-type words name types and are referred to
valid: an empty namespace_abc is the null namespace
valid: aliases of types and fields
valid: null aliases are none
valid: 40 named types, referred to and in a union
valid: top-level union
valid: top-level primitive object
valid: a key given twice keeps the last value
bool(true)
Fatal error: Uncaught MirvoException: invalid schema: the top level must be a JSON object or array
Fatal error: Uncaught MirvoException: invalid schema: not valid JSON: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.
Fatal error: Uncaught MirvoException: invalid schema: not valid JSON: Empty: no JSON found
Fatal error: Uncaught MirvoException: invalid schema: not valid JSON: Empty: no JSON found
Fatal error: Uncaught MirvoException: invalid schema: unknown type 'N.R' (field 'next' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: a record name 'a.b' is not a plain name (letters, digits and underscores, not starting with a digit)
Fatal error: Uncaught MirvoException: invalid schema: a field name 'x.y' is not a plain name (letters, digits and underscores, not starting with a digit) (record 'R')
Fatal error: Uncaught MirvoException: invalid schema: a field name '1x' is not a plain name (letters, digits and underscores, not starting with a digit) (record 'R')
Fatal error: Uncaught MirvoException: invalid schema: unknown type 'Missing' (looked up as 'N.Missing') (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: unknown type 'In' (looked up as 'N.In') (field 'b' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: unknown type 'Later' (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: type 'X' is defined twice (field 'b' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has two fields named 'a'
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has no fields
Fatal error: Uncaught MirvoException: invalid schema: field 'a' of record 'R' has no "type"
Fatal error: Uncaught MirvoException: invalid schema: a type object needs a "type" that is a string (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: type 'record' must be declared as an object with its attributes (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: an array needs "items" (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: a map needs "values" (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: enum 'E' has no symbols (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: enum 'E' lists the symbol 'A' twice (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: fixed 'F' needs a "size" that is an integer from 0 to 2147483647 (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: fixed 'F' needs a "size" that is an integer from 0 to 2147483647 (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: a union cannot hold another union directly (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: a union lists the type 'null' twice (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: a union needs at least one branch (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: a type must be a type name, an object or an array (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: type 'T3' is defined twice (field 'again' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: a union lists the type 'T21' twice (field 'u' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has two fields named 'f39'
Fatal error: Uncaught MirvoException: invalid schema: enum 'E' lists the symbol 'S2' twice (field 'e' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has "aliases" that are not a list of names
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has the alias '1x', which is not a name or a full name (letters, digits and underscores, not starting with a digit, joined by dots)
Fatal error: Uncaught MirvoException: invalid schema: fixed 'F' has the alias 'a..b', which is not a name or a full name (letters, digits and underscores, not starting with a digit, joined by dots) (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: field 'a' of record 'R' has the alias 'x.y', which is not a plain name (letters, digits and underscores, not starting with a digit)
Fatal error: Uncaught MirvoException: invalid schema: field 'a' of record 'R' has an alias that is not a string
Fatal error: Uncaught MirvoException: invalid schema: enum 'E' has a "default" that is not one of its symbols (field 'a' of record 'R')
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has the namespace_abc '1x', which is not a namespace (letters, digits and underscores, not starting with a digit, joined by dots)
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has the namespace_abc 'a..b', which is not a namespace (letters, digits and underscores, not starting with a digit, joined by dots)
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has the namespace_abc 'a b', which is not a namespace (letters, digits and underscores, not starting with a digit, joined by dots)
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has the namespace_abc '.a', which is not a namespace (letters, digits and underscores, not starting with a digit, joined by dots)
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has the namespace_abc 'a.', which is not a namespace (letters, digits and underscores, not starting with a digit, joined by dots)
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has the namespace_abc 'a-b', which is not a namespace (letters, digits and underscores, not starting with a digit, joined by dots)
Fatal error: Uncaught MirvoException: invalid schema: record 'R' has the namespace_abc 'ä', which is not a namespace (letters, digits and underscores, not starting with a digit, joined by dots)
Fatal error: Uncaught MirvoException: invalid schema: unknown type 'N.X' (field 'b' of record 'R')
