--TEST--
logical types: values refused with the reason, ints as before, branch choice in unions, decoding with and without PHP types at the ranges' ends
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();

$ts = fn(string $unit) => ['type' => 'long', 'logicalType' => "timestamp-$unit"];
$dec = ['type' => 'bytes', 'logicalType' => 'decimal', 'precision' => 6, 'scale' => 2];
$fixed_dec = ['type' => 'fixed', 'name' => 'F', 'size' => 2, 'logicalType' => 'decimal', 'precision' => 4, 'scale' => 1];
$uuid = ['type' => 'string', 'logicalType' => 'uuid'];
$duration = ['type' => 'fixed', 'name' => 'D', 'size' => 12, 'logicalType' => 'duration'];
class Unborn extends DateTimeImmutable
{
    public function __construct()
    {
    }
}

// [field type, member]: each refused with a warning, and the encoding gives false.
$refused = [
    'needs rounding' => [$dec, '1.005'],
    'needs rounding, exponent' => [$dec, '5e-3'],
    'over the precision' => [$dec, '10000.00'],
    'over the precision, exponent' => [$dec, '1e4'],
    'a float' => [$dec, 0.5],
    'a boolean' => [$dec, true],
    'not a number' => [$dec, '1.2.3'],
    'spaces' => [$dec, ' 1'],
    'no digits' => [$dec, '-.'],
    'no exponent digits' => [$dec, '1e'],
    'fixed, over its precision' => [$fixed_dec, '1000.0'],
    'uuid without hyphens' => [$uuid, '123e4567e89b12d3a456426614174000'],
    'uuid in braces' => [$uuid, '{123e4567-e89b-12d3-a456-426614174000}'],
    'uuid not hexadecimal' => [$uuid, '123e4567-e89b-12d3-a456-42661417400g'],
    'uuid as an int' => [$uuid, 5],
    'negative interval' => [$duration, (new DateTime('2024-01-02'))->diff(new DateTime('2024-01-01'))],
    'interval with microseconds' => [$duration, new DateInterval('PT0S') ?: null],
    'interval from a relative text' => [$duration, DateInterval::createFromDateString('next monday')],
    'interval of too many months' => [$duration, new DateInterval('P357913942Y')],
    'time beyond microseconds in a long' => [$ts('micros'), new DateTimeImmutable('+300000-01-01')],
    'date beyond an int' => [['type' => 'int', 'logicalType' => 'date'], new DateTimeImmutable('+6000000-01-01')],
    'DateTime never constructed' => [$ts('millis'), new Unborn()],
];
$refused['interval with microseconds'][1]->f = 0.0005;
foreach ($refused as $label => [$type, $member]) {
    $r = $m->encode(['v' => $member], record_schema(['v' => $type]));
    echo "$label: ", $r === false ? 'false' : bin2hex($r), "\n";
}

// Ints go the way they always did; strings of a timestamp too (PHP's int conversion).
$s = record_schema(['t' => $ts('millis'), 'u' => $ts('micros'), 'd' => ['type' => 'int', 'logicalType' => 'date'],
    'tm' => ['type' => 'int', 'logicalType' => 'time-millis'], 'x' => $dec, 'f' => $fixed_dec, 'du' => $duration]);
$bytes = $m->encode(['t' => 1700000000123, 'u' => -1, 'd' => 19000, 'tm' => 5, 'x' => -99, 'f' => '-0.5', 'du' => str_repeat('z', 12)], $s);
echo bin2hex($bytes), "\n";
echo json_encode(array_map(fn($v) => is_string($v) ? bin2hex($v) : $v, (array)$m->decode($bytes, $s))), "\n";
$typed = $m->decode($bytes, $s, null, Mirvo::DECODE_LOGICAL_TYPES);
foreach ($typed as $name => $value) {
    echo $name, ': ', $value instanceof DateTimeImmutable ? $value->format('Y-m-d H:i:s.u e') : json_encode($value), "\n";
}

// A union takes the logical branch for a DateTimeInterface or DateInterval, not the string.
$s = record_schema(['when' => ['null', 'string', $ts('micros')], 'how_long' => ['null', 'string', $duration]]);
echo bin2hex($m->encode(['when' => new DateTimeImmutable('@1.5'), 'how_long' => new DateInterval('P1D')], $s)), "\n";

// The ends of the ranges decode with PHP types; a decimal's bytes may not outgrow its precision.
$s = record_schema(['a' => $ts('millis'), 'b' => $ts('millis'), 'c' => $ts('micros'), 'd' => $ts('micros'),
    'e' => ['type' => 'int', 'logicalType' => 'date'], 'f' => ['type' => 'int', 'logicalType' => 'date'],
    'g' => ['type' => 'long', 'logicalType' => 'local-timestamp-micros']]);
$ends = ['a' => PHP_INT_MAX, 'b' => PHP_INT_MIN, 'c' => PHP_INT_MAX, 'd' => PHP_INT_MIN, 'e' => 2147483647, 'f' => -2147483648, 'g' => -1];
foreach ($m->decode($m->encode($ends, $s), $s, null, Mirvo::DECODE_LOGICAL_TYPES) as $name => $value) {
    echo $name, ': ', $value->format('Y-m-d H:i:s.u U'), "\n";
}
$s = record_schema(['x' => $dec]);
var_dump($m->decode(chr(2 * 19) . str_repeat("\x7f", 19), $s, null, Mirvo::DECODE_LOGICAL_TYPES));
var_dump($m->decode(chr(2 * 18) . "\x80" . str_repeat("\0", 17), $s, null, Mirvo::DECODE_LOGICAL_TYPES)->x);

// A time of day takes a DateTimeInterface's wall clock (in a union too), never its int cast.
$s = record_schema(['ms' => ['type' => 'int', 'logicalType' => 'time-millis'],
    'us' => ['null', 'string', ['type' => 'long', 'logicalType' => 'time-micros']]]);
foreach (['2024-03-01 13:14:15.678901 Europe/Paris', '1999-12-31 23:59:59.999999 UTC', '2000-01-01 00:00:00 UTC'] as $text) {
    $when = new DateTime($text);
    echo $text, ': ', json_encode($m->decode($m->encode(['ms' => $when, 'us' => DateTimeImmutable::createFromMutable($when)], $s), $s)), "\n";
}

// Decimals as written with a point on one side only, an exponent after either; the bytes of
// the unscaled value with one sign bit.
$s = record_schema(['x' => ['type' => 'bytes', 'logicalType' => 'decimal', 'precision' => 6, 'scale' => 1]]);
foreach (['1.', '-.5', '.5e1', '+2.E1', '-12.8', '12.7', '12.8', '0', '-0.0'] as $text) {
    echo $text, ': ', bin2hex($m->encode(['x' => $text], $s)), "\n";
}
?>
--EXPECTF--
Warning: Mirvo::encode(): field 'v' cannot be encoded: '1.005' needs rounding to the scale of 2 in %s on line %d
needs rounding: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: '5e-3' needs rounding to the scale of 2 in %s on line %d
needs rounding, exponent: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: '10000.00' has more digits than the precision of 6 at the scale of 2 in %s on line %d
over the precision: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: '1e4' has more digits than the precision of 6 at the scale of 2 in %s on line %d
over the precision, exponent: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: a decimal needs a numeric string or an int: a float is not exact in %s on line %d
a float: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: a decimal needs a numeric string or an int, got bool in %s on line %d
a boolean: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: '1.2.3' is not a decimal number in %s on line %d
not a number: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: ' 1' is not a decimal number in %s on line %d
spaces: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: '-.' is not a decimal number in %s on line %d
no digits: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: '1e' is not a decimal number in %s on line %d
no exponent digits: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: '1000.0' has more digits than the precision of 4 at the scale of 1 in %s on line %d
fixed, over its precision: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: a uuid needs a string of the canonical form (8-4-4-4-12 hexadecimal digits) in %s on line %d
uuid without hyphens: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: a uuid needs a string of the canonical form (8-4-4-4-12 hexadecimal digits) in %s on line %d
uuid in braces: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: a uuid needs a string of the canonical form (8-4-4-4-12 hexadecimal digits) in %s on line %d
uuid not hexadecimal: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: a uuid needs a string of the canonical form (8-4-4-4-12 hexadecimal digits) in %s on line %d
uuid as an int: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: a duration cannot be negative in %s on line %d
negative interval: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: a duration holds whole milliseconds: the interval's microseconds would need rounding in %s on line %d
interval with microseconds: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: a DateInterval made from a relative date string has no fixed months, days and time in %s on line %d
interval from a relative text: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: a duration's months, days and milliseconds must each be from 0 to 4294967295 in %s on line %d
interval of too many months: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: the time is out of the range of microseconds in a long in %s on line %d
time beyond microseconds in a long: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: the date is out of the range of an int in %s on line %d
date beyond an int: false

Warning: Mirvo::encode(): field 'v' cannot be encoded: the DateTimeInterface object is not initialised in %s on line %d
DateTime never constructed: false
f6a1abfef96201f0a8020a04d954fffb7a7a7a7a7a7a7a7a7a7a7a7a
{"t":1700000000123,"u":-1,"d":19000,"tm":5,"x":"d954","f":"fffb","du":"7a7a7a7a7a7a7a7a7a7a7a7a"}
t: 2023-11-14 22:13:20.123000 UTC
u: 1969-12-31 23:59:59.999999 UTC
d: 2022-01-08 00:00:00.000000 UTC
tm: 5
x: "-99.00"
f: "-0.5"
du: "zzzzzzzzzzzz"
04c08db70104000000000100000000000000
a: 292278994-08-17 07:12:55.807000 9223372036854775
b: -292275055-05-16 16:47:04.192000 -9223372036854776
c: 294247-01-10 04:00:54.775807 9223372036854
d: -290308-12-21 19:59:05.224192 -9223372036855
e: 5881580-07-11 00:00:00.000000 185542587100800
f: -5877641-06-23 00:00:00.000000 -185542587187200
g: 1969-12-31 23:59:59.999999 -1
bool(false)
string(46) "-111503725992653115707678591363241807529902.08"
2024-03-01 13:14:15.678901 Europe/Paris: {"ms":47655678,"us":47655678901}
1999-12-31 23:59:59.999999 UTC: {"ms":86399999,"us":86399999999}
2000-01-01 00:00:00 UTC: {"ms":0,"us":0}
1.: 020a
-.5: 02fb
.5e1: 0232
+2.E1: 0400c8
-12.8: 04ff80
12.7: 027f
12.8: 040080
0: 0200
-0.0: 0200
