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

// decode refuses each as encode does: the same message, the same code.
$decode_refusal = function (string $writer, ?string $reader = null) use ($m): string {
    try {
        $m->decode("\x02\x00", $writer, $reader);
        return 'decode accepted it!';
    } catch (MirvoException $e) {
        return ($e->getCode() === MirvoException::INVALID_SCHEMA ? 'INVALID_SCHEMA' : $e->getCode()) . ' ' . $e->getMessage();
    }
};
foreach ($cases as $label => $text) {
    $message = preg_replace('/ in Command line code.*/s', '', run_with_module('(new Mirvo)->encode([], ' . var_export($text, true) . ');'));
    $refusal = $decode_refusal($text);
    echo $label, ': ', $message, "\n  decode: ",
        $message === 'Fatal error: Uncaught MirvoException: ' . substr($refusal, strlen('INVALID_SCHEMA ')) ? 'the same, INVALID_SCHEMA' : $refusal, "\n";
}
// As the writer's or the reader's schema of a resolution.
$valid_writer = record_schema(['a' => 'long']);
echo "writer: ", $decode_refusal($cases['record "int"'], $valid_writer), "\n";
echo "reader: ", $decode_refusal($valid_writer, $cases['record "int"']), "\n";
echo "valid pair: ", json_encode($m->decode("\x02", $valid_writer, $valid_writer)), "\n";
?>
--EXPECT--
string(6) "02027a"
digit first: Fatal error: Uncaught MirvoException: invalid schema: enum 'E' has the symbol '1x', which is not a plain name (letters, digits and underscores, not starting with a digit) (field 'e' of record 'R')
  decode: the same, INVALID_SCHEMA
non-ASCII letter: Fatal error: Uncaught MirvoException: invalid schema: enum 'E' has the symbol 'Ä', which is not a plain name (letters, digits and underscores, not starting with a digit) (field 'e' of record 'R')
  decode: the same, INVALID_SCHEMA
empty symbol: Fatal error: Uncaught MirvoException: invalid schema: enum 'E' has the symbol '', which is not a plain name (letters, digits and underscores, not starting with a digit) (field 'e' of record 'R')
  decode: the same, INVALID_SCHEMA
dotted symbol: Fatal error: Uncaught MirvoException: invalid schema: enum 'E' has the symbol 'a.b', which is not a plain name (letters, digits and underscores, not starting with a digit) (field 'e' of record 'R')
  decode: the same, INVALID_SCHEMA
record "int": Fatal error: Uncaught MirvoException: invalid schema: a record name 'int' is a primitive type's name, which no type may take
  decode: the same, INVALID_SCHEMA
enum "string": Fatal error: Uncaught MirvoException: invalid schema: an enum name 'string' is a primitive type's name, which no type may take (field 'e' of record 'R')
  decode: the same, INVALID_SCHEMA
fixed "bytes": Fatal error: Uncaught MirvoException: invalid schema: a fixed type name 'bytes' is a primitive type's name, which no type may take (field 'f' of record 'R')
  decode: the same, INVALID_SCHEMA
record "null" in a namespace: Fatal error: Uncaught MirvoException: invalid schema: a record name 'null' is a primitive type's name, which no type may take (field 'a' of record 'R')
  decode: the same, INVALID_SCHEMA
writer: INVALID_SCHEMA invalid schema: a record name 'int' is a primitive type's name, which no type may take
reader: INVALID_SCHEMA invalid reader schema: a record name 'int' is a primitive type's name, which no type may take
valid pair: {"a":1}
