--TEST--
encode: a union takes its branch by the member's value; absent members and null take null
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();
$color = ['type' => 'enum', 'name' => 'Color', 'symbols' => ['RED', 'GREEN']];
$point = ['type' => 'record', 'name' => 'Point', 'fields' => [['name' => 'x', 'type' => 'int']]];

// [union, member (absent when omitted), expected bytes or false]
$cases = [
    [['null', 'string'], null, '00'],
    [['null', 'string'], 'abc', '0206616263'],
    [['null', 'string'], '', '0200'],
    [['string', 'null'], 'abc', '0006616263'],   // the value is kept, not turned into null
    [['string', 'null'], null, '02'],
    [['string', 'null'], 'absent', '02'],
    [['null', 'int', 'string'], 7, '020e'],
    [['null', 'int', 'string'], 'x', '040278'],
    [['null', 'int', 'long'], 1 << 40, '04' . '808080808040'],   // too wide for int
    [['null', 'int', 'double'], 1.5, '04000000000000f83f'],
    [['null', 'float', 'double'], 1.5, '020000c03f'],
    [['boolean', 'string'], false, '0000'],
    [['string', 'boolean'], true, '0201'],
    [['null', 'bytes', $color], 'RED', '02065245' . '44'],
    [['null', $color, 'string'], 'GREEN', '0202'],
    [['null', $color, 'string'], 'BLUE', '04' . '08424c5545'],
    [['null', ['type' => 'fixed', 'name' => 'F2', 'size' => 2], 'string'], 'ab', '026162'],
    [['null', ['type' => 'fixed', 'name' => 'F2', 'size' => 2], 'string'], 'abc', '0406616263'],
    [['null', ['type' => 'array', 'items' => 'int'], ['type' => 'map', 'values' => 'int']], [1], '02' . '0202' . '00'],
    [['null', ['type' => 'array', 'items' => 'int'], ['type' => 'map', 'values' => 'int']], ['k' => 1], '04' . '02026b02' . '00'],
    [['null', $point], ['x' => 1], '0202'],
    [['null', $point], (object)['x' => 1], '0202'],
    [['null', 'string'], 12, '02043132'],          // nothing fits: first non-null branch, converted
    [['int', 'string'], 'absent', false],            // no null branch: warning, the record is refused
    [['int', 'string'], null, false],
    [['null'], 'x', '00'],
];
foreach ($cases as $i => $case) {
    [$union, $value, $expected] = $case;
    $data = $value === 'absent' ? new stdClass() : (object)['u' => $value];
    $bytes = $m->encode($data, record_schema(['u' => $union]));
    if (($bytes === false ? false : bin2hex($bytes)) !== $expected) {
        echo "case $i: got ", $bytes === false ? 'false' : bin2hex($bytes), ", expected ", var_export($expected, true), "\n";
    }
}
echo count($cases), " cases\n";

// A member that no branch can hold fails the encoding with a warning naming the field.
var_dump($m->encode((object)['u' => 'text'], record_schema(['u' => ['null', $point]])));

// Unions inside arrays and maps follow the same rule.
$schema = record_schema(['list' => ['type' => 'array', 'items' => ['null', 'long']],
                         'map' => ['type' => 'map', 'values' => ['string', 'null']]]);
echo bin2hex($m->encode((object)['list' => [null, 3], 'map' => ['a' => null, 'b' => 'x']], $schema)), "\n";
?>
--EXPECTF--
Warning: Mirvo::encode(): missing data member: 'u' is in the schema but was not set! in %s on line %d

Warning: Mirvo::encode(): missing data member: 'u' is in the schema but was not set! in %s on line %d
26 cases

Warning: Mirvo::encode(): field 'u' cannot be encoded: a record needs an array or object, got string in %s on line %d
bool(false)
040002060004026102026200027800
