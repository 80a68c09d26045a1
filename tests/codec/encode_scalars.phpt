--TEST--
encode: scalars are taken as PHP takes a typed argument in coercive mode, then range-checked; what does not fit is refused
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();

// The same on PHP 8.2 and 8.4: both apply the coercive-mode rules of PHP 8.1 (numeric strings
// with leading and trailing whitespace, a fractional float deprecated, not refused).
const INT_RANGE = 'the number is outside the range of an int (-2147483648 to 2147483647)';
const LONG_RANGE = 'the number is outside the range of a long (-9223372036854775808 to 9223372036854775807)';
const NUMBER = 'a number, a bool or a numeric string, got ';
const TEXT = 'a string needs a string, a number, a bool or an object with __toString, got ';
const TRUTH = 'a boolean needs a bool, a number or a string, got ';
class Text { function __toString(): string { return 'hi'; } }

// [field type, member, expected: the bytes in hex, or ['refused' => reason], or
//  [bytes, deprecation]]
$cases = [
    // int: the 32-bit range, never its low 32 bits
    ['int', 2147483647, 'feffffff0f'],
    ['int', -2147483648, 'ffffffff0f'],
    ['int', 2147483648, ['refused' => INT_RANGE]],
    ['int', -2147483649, ['refused' => INT_RANGE]],
    ['int', 1 << 40, ['refused' => INT_RANGE]],
    ['int', 4294967296 + 7, ['refused' => INT_RANGE]],
    ['int', PHP_INT_MAX, ['refused' => INT_RANGE]],
    ['int', '2147483647', 'feffffff0f'],
    ['int', '2147483648', ['refused' => INT_RANGE]],
    ['int', 2147483648.0, ['refused' => INT_RANGE]],
    // numeric strings as PHP reads them: whitespace around, signs, exponents
    ['int', '12', '18'],
    ['int', ' 12 ', '18'],
    ['int', "\n12\t", '18'],
    ['int', '+5', '0a'],
    ['int', '-0', '00'],
    ['int', '1e3', 'd00f'],
    ['int', ' 1.5e3 ', 'b817'],
    ['int', '5.', '0a'],
    ['int', '1.5', ['02', 'Implicit conversion from float-string "1.5" to int loses precision']],
    ['int', 5.5, ['0a', 'Implicit conversion from float 5.5 to int loses precision']],
    ['int', -1.5, ['01', 'Implicit conversion from float -1.5 to int loses precision']],
    ['int', 3.0, '06'],
    ['int', true, '02'],
    ['int', false, '00'],
    ['int', 'Bad', ['refused' => 'an int needs ' . NUMBER . 'a non-numeric string']],
    ['int', '0x1A', ['refused' => 'an int needs ' . NUMBER . 'a non-numeric string']],
    ['int', '12abc', ['refused' => 'an int needs ' . NUMBER . 'a non-numeric string']],
    ['int', '1_000', ['refused' => 'an int needs ' . NUMBER . 'a non-numeric string']],
    ['int', '', ['refused' => 'an int needs ' . NUMBER . 'a non-numeric string']],
    ['int', ' ', ['refused' => 'an int needs ' . NUMBER . 'a non-numeric string']],
    ['int', null, ['refused' => 'an int needs ' . NUMBER . 'null']],
    ['int', [], ['refused' => 'an int needs ' . NUMBER . 'an array']],
    ['int', new ArrayObject(), ['refused' => 'an int needs ' . NUMBER . 'an object of class ArrayObject']],
    ['int', NAN, ['refused' => 'an int cannot hold NAN']],
    ['int', INF, ['refused' => INT_RANGE]],
    // long: the 64-bit range; a float or a numeric string beyond it is refused, not clamped
    ['long', PHP_INT_MAX, 'feffffffffffffffff01'],
    ['long', PHP_INT_MIN, 'ffffffffffffffffff01'],
    ['long', '9223372036854775807', 'feffffffffffffffff01'],
    ['long', ' -9223372036854775808', 'ffffffffffffffffff01'],
    ['long', '9223372036854775808', ['refused' => LONG_RANGE]],
    ['long', '-9223372036854775809', ['refused' => LONG_RANGE]],
    ['long', '1e30', ['refused' => LONG_RANGE]],
    ['long', -9.2233720368547758E+18, 'ffffffffffffffffff01'],
    ['long', 9.2233720368547758E+18, ['refused' => LONG_RANGE]],
    ['long', 1.0E+30, ['refused' => LONG_RANGE]],
    ['long', -INF, ['refused' => LONG_RANGE]],
    ['long', NAN, ['refused' => 'a long cannot hold NAN']],
    ['long', '1099511627776', '808080808040'],
    ['long', 'x', ['refused' => 'a long needs ' . NUMBER . 'a non-numeric string']],
    ['long', null, ['refused' => 'a long needs ' . NUMBER . 'null']],
    // float and double
    ['double', '2.5', '0000000000000440'],
    ['double', ' 1e3 ', '0000000000408f40'],
    ['double', 1, '000000000000f03f'],
    ['double', PHP_INT_MAX, '000000000000e043'],
    ['double', true, '000000000000f03f'],
    ['double', NAN, '000000000000f87f'],
    ['double', 'x', ['refused' => 'a double needs ' . NUMBER . 'a non-numeric string']],
    ['double', 'NaN', ['refused' => 'a double needs ' . NUMBER . 'a non-numeric string']],
    ['double', [1.5], ['refused' => 'a double needs ' . NUMBER . 'an array']],
    ['float', '1.5', '0000c03f'],
    ['float', 2, '00000040'],
    ['float', 'NaN', ['refused' => 'a float needs ' . NUMBER . 'a non-numeric string']],
    ['float', null, ['refused' => 'a float needs ' . NUMBER . 'null']],
    // boolean: PHP's truth value of any scalar ('no' and 2 are true in PHP)
    ['boolean', 'no', '01'],
    ['boolean', 2, '01'],
    ['boolean', '0', '00'],
    ['boolean', '', '00'],
    ['boolean', 0.0, '00'],
    ['boolean', 'false', '01'],
    ['boolean', null, ['refused' => TRUTH . 'null']],
    ['boolean', [], ['refused' => TRUTH . 'an array']],
    ['boolean', new stdClass(), ['refused' => TRUTH . 'an object of class stdClass']],
    // string and bytes: PHP's string form of scalars and of objects with __toString
    ['string', 42, '043432'],
    ['string', 1.5, '06312e35'],
    ['string', 0.1 + 0.2, '06302e33'],
    ['string', true, '0231'],
    ['string', false, '00'],
    ['string', new Text(), '046869'],
    ['bytes', 7, '0237'],
    ['string', null, ['refused' => TEXT . 'null']],
    ['string', [1], ['refused' => TEXT . 'an array']],
    ['bytes', new stdClass(), ['refused' => 'bytes needs a string, a number, a bool or an object with __toString, got an object of class stdClass']],
    // unions: an exact fit first, then the branch PHP's union conversion would take (int, float,
    // string, bool), else refused
    [['null', 'int'], 'Bad', ['refused' => 'an int needs ' . NUMBER . 'a non-numeric string']],
    [['null', 'int'], '12', '0218'],
    [['null', 'int'], 2147483648, ['refused' => INT_RANGE]],
    [['null', 'int', 'long'], 2147483648, '048080808010'],
    [['null', 'int', 'long'], '2147483648', '048080808010'],
    [['null', 'int', 'long'], 'Bad', ['refused' => 'no branch of its union takes a non-numeric string']],
    [['null', 'int', 'double'], '1.5', '04000000000000f83f'],
    [['null', 'int', 'double'], '12', '0218'],
    [['null', 'int', 'double'], 'x', ['refused' => 'no branch of its union takes a non-numeric string']],
    [['null', 'boolean', 'long'], '12', '0418'],
    [['null', 'boolean', 'long'], 'yes', '0201'],
    [['null', 'string', 'int'], 12, '0418'],
    [['null', 'string', 'boolean'], 12, '02043132'],
    [['null', 'int', 'string'], 5.5, ['020a', 'Implicit conversion from float 5.5 to int loses precision']],
    [['null', 'int', 'string'], 1e30, '040e312e30452b3330'],
    [['null', 'long', 'boolean'], [], ['refused' => 'no branch of its union takes an array']],
    [['null', 'string'], new Text(), '02046869'],
    [['null', 'int', 'string'], new Text(), '04046869'],
    [['null', 'int', 'float'], new Text(), ['refused' => 'no branch of its union takes an object of class Text']],
];

$messages = [];
set_error_handler(function (int $level, string $message) use (&$messages) {
    $messages[] = $message;
    return true;
});
foreach ($cases as $i => [$type, $value, $expected]) {
    $messages = [];
    $bytes = $m->encode((object)['f' => $value], record_schema(['f' => $type]));
    $got = $bytes === false ? 'false' : bin2hex($bytes);
    if (is_array($expected) && isset($expected['refused'])) {
        $want = 'false';
        $notes = ["Mirvo::encode(): field 'f' cannot be encoded: " . $expected['refused']];
    } else {
        [$want, $notes] = is_array($expected) ? [$expected[0], array_slice($expected, 1)] : [$expected, []];
    }
    if ($got !== $want || $messages !== $notes) {
        $shown = is_object($value) ? get_class($value) : var_export($value, true);
        echo "case $i (", json_encode($type), " $shown): got $got ", json_encode($messages),
             ", expected $want ", json_encode($notes), "\n";
    }
}
restore_error_handler();
echo count($cases), " cases\n";

// Deep inside: the path names the place, and the caller's data keeps its values and types.
$schema = record_schema(['lines' => ['type' => 'array', 'items' => ['type' => 'record', 'name' => 'Line',
    'fields' => [['name' => 'qty', 'type' => 'int']]]]]);
$data = ['lines' => [['qty' => '2'], ['qty' => 2 ** 31]]];
var_dump($m->encode($data, $schema));
var_dump($data['lines'][0]['qty'], $data['lines'][1]['qty']);

// A deprecation turned into an exception by the caller's handler stops the encoding there.
set_error_handler(function (int $level, string $message) { throw new ErrorException($message, 0, $level); });
try {
    var_dump($m->encode(['f' => 2.5], record_schema(['f' => 'long'])));
} catch (ErrorException $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
restore_error_handler();
?>
--EXPECTF--
101 cases

Warning: Mirvo::encode(): field 'lines[1].qty' cannot be encoded: the number is outside the range of an int (-2147483648 to 2147483647) in %s on line %d
bool(false)
string(1) "2"
int(2147483648)
ErrorException: Implicit conversion from float 2.5 to int loses precision
