--TEST--
cross-check of logical types with Apache Avro for Python: equal bytes both ways, and each side reads the other's bytes to the same dates, times and decimals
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

function rec(string $name, array $fields): array
{
    $list = [];
    foreach ($fields as $field => $type) {
        $list[] = ['name' => $field, 'type' => $type];
    }
    return ['type' => 'record', 'name' => $name, 'fields' => $list];
}

function is_decimal($type): bool
{
    return is_array($type) && ($type['logicalType'] ?? null) === 'decimal';
}

// Values as both sides compare them: strings and floats tagged, dates and times as ISO 8601
// ({"$t"}), decimals given to Python as {"$d"}, intervals as [months, days, milliseconds].
function tagged($value, $type = null)
{
    if (is_array($type) && array_is_list($type)) { // a union: the branch a non-null value takes
        foreach ($type as $branch) {
            if ($branch !== 'null') {
                return $value === null ? null : tagged($value, $branch);
            }
        }
    }
    if ($value instanceof DateTimeInterface) {
        return ['$t' => $value->format('Y-m-d\TH:i:s.uP')];
    }
    if ($value instanceof DateInterval) {
        return ['$dur' => [$value->y * 12 + $value->m, $value->d,
            (($value->h * 60 + $value->i) * 60 + $value->s) * 1000 + intdiv((int)round($value->f * 1e6), 1000)]];
    }
    if (is_decimal($type)) {
        return ['$d' => (string)$value];
    }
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
        $out = [];
        foreach ($value as $k => $v) {
            $out[$k] = tagged($v, $type['fields'][$k] ?? null);
        }
        return array_is_list($value) && !isset($value['$t']) ? $out : (object)$out;
    }
    return $value;
}

// The record's value tagged field by field under its schema (plain: as if it had no logical
// types), a reference to a named type as its declaration.
function tagged_record(array $schema, array $value, bool $plain)
{
    $types = array_column($schema['fields'], 'type', 'name');
    $named = array_column(array_filter($types, fn($t) => isset($t['name'])), null, 'name');
    $out = [];
    foreach ($value as $k => $v) {
        $type = $types[$k] ?? null;
        $out[$k] = tagged($v, $plain ? null : (is_string($type) ? $named[$type] ?? $type : $type));
    }
    return (object)$out;
}

$ts = fn($unit) => ['type' => 'long', 'logicalType' => "timestamp-$unit"];
$local = fn($unit) => ['type' => 'long', 'logicalType' => "local-timestamp-$unit"];
$date = ['type' => 'int', 'logicalType' => 'date'];
$dec = ['type' => 'bytes', 'logicalType' => 'decimal', 'precision' => 20, 'scale' => 4];
$fixed_dec = ['type' => 'fixed', 'name' => 'Money', 'size' => 8, 'logicalType' => 'decimal', 'precision' => 18, 'scale' => 2];
$utc = new DateTimeZone('UTC');
$t = fn(string $text) => ['$t' => $text];

// [schema, value to encode, what both sides read (times as UTC ISO 8601, decimals as strings)]
$cases = [
    'Timestamps' => [rec('Timestamps', ['ms' => $ts('millis'), 'us' => $ts('micros'), 'pre' => $ts('millis'),
                                         'pre_us' => $ts('micros'), 'far' => $ts('micros'), 'zero' => $ts('millis')]),
        ['ms' => new DateTimeImmutable('2024-05-01 23:30:00.123456+02:00'),
         'us' => new DateTime('2024-05-01 23:30:00.123456', new DateTimeZone('America/New_York')),
         'pre' => new DateTimeImmutable('1969-12-31 23:59:59.999500 UTC'),
         'pre_us' => new DateTimeImmutable('1900-02-28 12:00:00.000001 UTC'),
         'far' => new DateTimeImmutable('9999-12-31 23:59:59.999999 UTC'),
         'zero' => new DateTimeImmutable('@0')],
        ['ms' => $t('2024-05-01T21:30:00.123000+00:00'), 'us' => $t('2024-05-02T03:30:00.123456+00:00'),
         'pre' => $t('1969-12-31T23:59:59.999000+00:00'), 'pre_us' => $t('1900-02-28T12:00:00.000001+00:00'),
         'far' => $t('9999-12-31T23:59:59.999999+00:00'), 'zero' => $t('1970-01-01T00:00:00.000000+00:00')]],
    'LocalTimestamps' => [rec('LocalTimestamps', ['ms' => $local('millis'), 'us' => $local('micros')]),
        ['ms' => new DateTimeImmutable('2024-05-01 23:30:00.123456+05:30'),
         'us' => new DateTimeImmutable('1950-06-15 08:00:00.000007', new DateTimeZone('Europe/Berlin'))],
        ['ms' => $t('2024-05-01T23:30:00.123000+00:00'), 'us' => $t('1950-06-15T08:00:00.000007+00:00')]],
    'Dates' => [rec('Dates', ['leap' => $date, 'before' => $date, 'first' => $date, 'late' => $date]),
        ['leap' => new DateTimeImmutable('2024-02-29 23:59:59-10:00'), 'before' => new DateTime('1969-12-31 12:00 UTC'),
         'first' => new DateTimeImmutable('0001-01-01', $utc), 'late' => new DateTimeImmutable('2999-12-31 00:00+14:00')],
        ['leap' => $t('2024-02-29T00:00:00.000000+00:00'), 'before' => $t('1969-12-31T00:00:00.000000+00:00'),
         'first' => $t('0001-01-01T00:00:00.000000+00:00'), 'late' => $t('2999-12-31T00:00:00.000000+00:00')]],
    'Times' => [rec('Times', ['ms' => ['type' => 'int', 'logicalType' => 'time-millis'],
                               'us' => ['type' => 'long', 'logicalType' => 'time-micros']]),
        ['ms' => 86399999, 'us' => 45296000007], ['ms' => 86399999, 'us' => 45296000007]],
    'Decimals' => [rec('Decimals', ['a' => $dec, 'b' => $dec, 'c' => $dec, 'd' => $dec, 'e' => $dec, 'f' => $dec,
                                     'g' => $dec, 'h' => $dec]),
        ['a' => '12.5', 'b' => '-0.0001', 'c' => '0', 'd' => 123, 'e' => '-12.8', 'f' => '9999999999999999.9999',
         'g' => '-9999999999999999.9999', 'h' => '+0.5e1'],
        ['a' => '12.5000', 'b' => '-0.0001', 'c' => '0.0000', 'd' => '123.0000', 'e' => '-12.8000',
         'f' => '9999999999999999.9999', 'g' => '-9999999999999999.9999', 'h' => '5.0000']],
    'FixedDecimals' => [rec('FixedDecimals', ['a' => $fixed_dec, 'b' => 'Money', 'c' => 'Money', 'd' => 'Money']),
        ['a' => '-1.5', 'b' => '9999999999999999.99', 'c' => '0.01', 'd' => -1],
        ['a' => '-1.50', 'b' => '9999999999999999.99', 'c' => '0.01', 'd' => '-1.00']],
    'Uuids' => [rec('Uuids', ['a' => ['type' => 'string', 'logicalType' => 'uuid'], 'b' => ['type' => 'string', 'logicalType' => 'uuid']]),
        ['a' => '123e4567-e89b-12d3-a456-426614174000', 'b' => '00000000-0000-0000-0000-00000000000A'],
        ['a' => '123e4567-e89b-12d3-a456-426614174000', 'b' => '00000000-0000-0000-0000-00000000000A']],
    'Durations' => [rec('Durations', ['d' => ['type' => 'fixed', 'name' => 'Duration', 'size' => 12, 'logicalType' => 'duration'],
                                       'zero' => 'Duration']),
        ['d' => new DateInterval('P1Y2M3DT4H5M6S'), 'zero' => new DateInterval('PT0S')],
        ['d' => pack('VVV', 14, 3, 14706000), 'zero' => str_repeat("\0", 12)]],
    'Optional' => [rec('Optional', ['when' => ['null', $ts('millis')], 'never' => ['null', $ts('millis')],
                                     'amount' => ['null', $dec]]),
        ['when' => new DateTimeImmutable('2000-01-01 00:00:00 UTC'), 'never' => null, 'amount' => '7.25'],
        ['when' => $t('2000-01-01T00:00:00.000000+00:00'), 'never' => null, 'amount' => '7.2500']],
    // Annotations on the wrong type, unknown ones and bad decimal parameters are ignored.
    'Ignored' => [rec('Ignored', ['a' => ['type' => 'int', 'logicalType' => 'timestamp-millis'],
                                   'b' => ['type' => 'string', 'logicalType' => 'no-such-type'],
                                   'c' => ['type' => 'bytes', 'logicalType' => 'decimal', 'precision' => 2, 'scale' => 3],
                                   'd' => ['type' => 'bytes', 'logicalType' => 'decimal', 'precision' => 0],
                                   'e' => ['type' => 'fixed', 'name' => 'Short', 'size' => 8, 'logicalType' => 'duration'],
                                   'f' => ['type' => 'fixed', 'name' => 'Tiny', 'size' => 2, 'logicalType' => 'decimal', 'precision' => 5],
                                   'g' => ['type' => 'long', 'logicalType' => 'date']]),
        ['a' => 5, 'b' => 'plain', 'c' => "\x01\x02", 'd' => 'xyz', 'e' => 'abcdefgh', 'f' => 'ab', 'g' => -3],
        ['a' => 5, 'b' => 'plain', 'c' => "\x01\x02", 'd' => 'xyz', 'e' => 'abcdefgh', 'f' => 'ab', 'g' => -3], 'plain'],
];

$input = [];
foreach ($cases as $name => $case) {
    [$schema, $value] = $case;
    $bytes = $m->encode($value, json_encode($schema));
    $input[] = ['schema' => $schema, 'value' => tagged_record($schema, $value, isset($case[3])), 'php' => bin2hex((string)$bytes),
        'logical' => true];
}
$process = proc_open(['/usr/bin/python3', __DIR__ . '/crosscheck.py'], [0 => ['pipe', 'r'], 1 => ['pipe', 'w']], $pipes);
fwrite($pipes[0], json_encode($input));
fclose($pipes[0]);
$results = json_decode(stream_get_contents($pipes[1]), true);
proc_close($process);

// What both sides read, in one form: dates and times as their ISO text, strings and floats
// tagged; Python's results come tagged already.
function form($value)
{
    if ($value instanceof DateTimeInterface) {
        return ['$t' => $value->format('Y-m-d\TH:i:s.uP')];
    }
    if (is_array($value) && (isset($value['$t']) || isset($value['$b']) || isset($value['$f']))) {
        return $value;
    }
    if (is_object($value) || is_array($value)) {
        return array_map('form', is_object($value) ? get_object_vars($value) : $value);
    }
    return tagged($value);
}
function read_form($value): string
{
    return json_encode(form($value));
}

$i = 0;
foreach ($cases as $name => [$schema, $value, $expected]) {
    $python = $results[$i] ?? ['error' => 'no result'];
    $ours = $input[$i++];
    if (isset($python['error'])) {
        echo "$name: python failed: {$python['error']}\n";
        continue;
    }
    $problems = [];
    if ($python['bytes'] !== $ours['php']) {
        $problems[] = "bytes differ: php {$ours['php']} python {$python['bytes']}";
    }
    $want = read_form($expected);
    if (read_form($python['decoded']) !== $want) {
        $problems[] = 'python read ' . json_encode($python['decoded']);
    }
    $read = $m->decode(hex2bin($python['bytes']), json_encode($schema), null, Mirvo::DECODE_LOGICAL_TYPES);
    if ($read === false || read_form($read) !== $want) {
        $problems[] = 'php read ' . ($read === false ? 'false' : read_form($read));
    }
    echo $name, ': ', $problems ? implode('; ', $problems) : 'same', "\n";
}
?>
--EXPECT--
Timestamps: same
LocalTimestamps: same
Dates: same
Times: same
Decimals: same
FixedDecimals: same
Uuids: same
Durations: same
Optional: same
Ignored: same
