--TEST--
schema names: enum symbols must be plain names, and no record, enum or fixed type may take a primitive type's name
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();

$enum = fn(array $symbols, string $name = 'E') => ['type' => 'enum', 'name' => $name, 'symbols' => $symbols];
$cases = [
    'digit first' => record_schema(['e' => $enum(['A', '1x'])]),
    'non-ASCII letter' => record_schema(['e' => $enum(['Ä'])]),
    'empty symbol' => record_schema(['e' => $enum(['A', ''])]),
    'dotted symbol' => record_schema(['e' => $enum(['a.b'])]),
    'record "int"' => record_schema(['a' => 'long'], 'int'),
    'enum "string"' => record_schema(['e' => $enum(['A'], 'string')]),
    'fixed "bytes"' => record_schema(['f' => ['type' => 'fixed', 'name' => 'bytes', 'size' => 1]]),
    'record "null" in a namespace' => record_schema(['a' => ['type' => 'record', 'name' => 'null', 'namespace_abc' => 'N',
        'fields' => [['name' => 'x', 'type' => 'int']]]]),
];
// Each case in the valid neighbour's form is accepted: field names may be primitive names.
$valid = record_schema(['int' => 'int', 'e' => $enum(['A', '_1x', 'b2'], 'Int'),
    'f' => ['type' => 'fixed', 'name' => 'bytes_', 'size' => 1]], 'nulls');
var_dump(bin2hex($m->encode(['int' => 1, 'e' => '_1x', 'f' => 'z'], $valid)));

foreach ($cases as $label => $text) {
    $decoded = $m->decode("\x02\x00", $text);
    $message = run_with_module('(new Mirvo)->encode([], ' . var_export($text, true) . ');');
    echo $label, ': ', $decoded === false ? '' : 'decode accepted it! ',
        preg_replace('/ in Command line code.*/s', '', $message), "\n";
}
?>
--EXPECT--
string(6) "02027a"
digit first: Fatal error: Uncaught MirvoException: invalid schema: enum 'E' has the symbol '1x', which is not a plain name (letters, digits and underscores, not starting with a digit) (field 'e' of record 'R')
non-ASCII letter: Fatal error: Uncaught MirvoException: invalid schema: enum 'E' has the symbol 'Ä', which is not a plain name (letters, digits and underscores, not starting with a digit) (field 'e' of record 'R')
empty symbol: Fatal error: Uncaught MirvoException: invalid schema: enum 'E' has the symbol '', which is not a plain name (letters, digits and underscores, not starting with a digit) (field 'e' of record 'R')
dotted symbol: Fatal error: Uncaught MirvoException: invalid schema: enum 'E' has the symbol 'a.b', which is not a plain name (letters, digits and underscores, not starting with a digit) (field 'e' of record 'R')
record "int": Fatal error: Uncaught MirvoException: invalid schema: a record name 'int' is a primitive type's name, which no type may take
enum "string": Fatal error: Uncaught MirvoException: invalid schema: an enum name 'string' is a primitive type's name, which no type may take (field 'e' of record 'R')
fixed "bytes": Fatal error: Uncaught MirvoException: invalid schema: a fixed type name 'bytes' is a primitive type's name, which no type may take (field 'f' of record 'R')
record "null" in a namespace: Fatal error: Uncaught MirvoException: invalid schema: a record name 'null' is a primitive type's name, which no type may take (field 'a' of record 'R')
