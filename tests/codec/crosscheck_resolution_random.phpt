--TEST--
cross-check of schema resolution with Apache Avro for Python on random pairs: arrays and maps of unions inside unions, and dates and timestamps read in another unit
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
mt_srand(20270101); // reproducible: the same pairs on every run
$m = new Mirvo();

function pick(array $list)
{
    return $list[mt_rand(0, count($list) - 1)];
}

// Python 1.11 takes a reader's array or map only with items of the writer's very type (a
// union for a union), and promotes only numbers: the pairs stay within those rules, so that
// every difference is one of ours.
const PROMOTIONS = ['int' => ['long', 'float', 'double'], 'long' => ['float', 'double'], 'float' => ['double']];

function kind_of($type): string
{
    return is_string($type) ? $type : (array_is_list($type) ? 'union' : $type['type']);
}

// A union of two or three branches of distinct kinds, one of them at times an array or map
// whose items are a union again. At most one number: Python keeps a writer's int where the
// reader's branch is a double, so that which of two number branches was taken is not seen.
function writer_union(int $depth): array
{
    $kinds = ['null', 'boolean', 'string', 'bytes', pick(['int', 'long', 'float', 'double'])];
    shuffle($kinds);
    $branches = array_slice($kinds, 0, mt_rand(2, 3));
    if ($depth < 2 && mt_rand(0, 1)) {
        $branches[mt_rand(0, count($branches) - 1)] = container($depth + 1);
    }
    return $branches;
}

function container(int $depth): array
{
    $items = mt_rand(0, 3) ? writer_union($depth) : pick(['int', 'string', 'double']);
    return mt_rand(0, 1) ? ['type' => 'array', 'items' => $items] : ['type' => 'map', 'values' => $items];
}

// A reader's type the writer's resolves into: its branches' readers in another order, some
// promoted, at times one more branch or one fewer (data that takes it is refused by both).
function reader_for($type)
{
    $kind = kind_of($type);
    if ($kind === 'union') {
        $branches = array_map('reader_for', $type);
        // (Not a string or bytes branch: Python does not read one as the other.)
        $drop = mt_rand(0, count($branches) - 1);
        if (count($branches) > 1 && mt_rand(0, 4) === 0 && !in_array(kind_of($branches[$drop]), ['string', 'bytes'], true)) {
            array_splice($branches, $drop, 1);
        }
        $taken = array_map('kind_of', $branches);
        foreach (['null', 'boolean'] as $extra) {
            if (!in_array($extra, $taken, true) && mt_rand(0, 5) === 0) {
                $branches[] = $extra;
                break;
            }
        }
        // Two branches of one kind are not a union: the later one goes.
        $seen = [];
        $branches = array_values(array_filter($branches, function ($b) use (&$seen) {
            $k = kind_of($b);
            return !isset($seen[$k]) && ($seen[$k] = true);
        }));
        shuffle($branches);
        return $branches;
    }
    if ($kind === 'array' || $kind === 'map') {
        $key = $kind === 'array' ? 'items' : 'values';
        $items = $type[$key];
        return [$key => is_array($items) ? reader_for($items) : $items] + $type;
    }
    return isset(PROMOTIONS[$kind]) && mt_rand(0, 1) ? pick(PROMOTIONS[$kind]) : $type;
}

// A value of the writer's type (for a union: of one of its branches).
function value_of($type)
{
    switch (kind_of($type)) {
    case 'union':
        return value_of(pick($type));
    case 'array':
        $list = [];
        for ($i = mt_rand(0, 3); $i > 0; $i--) {
            $list[] = value_of($type['items']);
        }
        return $list;
    case 'map':
        $map = [];
        for ($i = mt_rand(1, 3); $i > 0; $i--) {
            $map['k' . chr(mt_rand(97, 122))] = value_of($type['values']);
        }
        return $map;
    case 'null':
        return null;
    case 'boolean':
        return (bool)mt_rand(0, 1);
    case 'int':
        return mt_rand(-(1 << 31), (1 << 31) - 1);
    case 'long':
        return mt_rand(PHP_INT_MIN, PHP_INT_MAX);
    case 'float':
        return pick([0.5, -1.25, 1e10, 3.0]);
    case 'double':
        return pick([0.1, -2.5e-300, 1e300, 7.0]);
    default:
        return substr(str_shuffle('abcdefghijklmnopqrstuvwxyz0123456789'), 0, mt_rand(0, 6));
    }
}

// Dates and timestamps read in another unit, as Python keeps their instant (it knows no local
// timestamps), plain and inside unions and arrays of unions.
function time_pair(): array
{
    [$w, $r] = pick([['timestamp-millis', 'timestamp-micros'], ['timestamp-micros', 'timestamp-millis'],
        ['date', 'timestamp-millis'], ['date', 'timestamp-micros'], ['time-millis', 'time-micros']]);
    $type = fn($logical) => ['type' => in_array($logical, ['date', 'time-millis'], true) ? 'int' : 'long',
        'logicalType' => $logical];
    switch (mt_rand(0, 2)) {
    case 0:
        return [$type($w), $type($r)];
    case 1:
        return [['null', $type($w)], ['null', $type($r)]];
    default:
        return [['type' => 'array', 'items' => ['null', $type($w)]], ['null', ['type' => 'array', 'items' => [$type($r), 'null']]]];
    }
}

function time_value($type)
{
    if (is_array($type) && array_is_list($type)) {
        return mt_rand(0, 3) ? time_value($type[1]) : null;
    }
    if ($type['type'] === 'array') {
        $list = [];
        for ($i = mt_rand(0, 3); $i > 0; $i--) {
            $list[] = time_value($type['items']);
        }
        return $list;
    }
    // Within what Python's dates and times hold: years 1 to 9999, a day's time.
    return match ($type['logicalType']) {
        'date' => mt_rand(-719162, 2932896),
        'time-millis' => mt_rand(0, 86399999),
        'timestamp-millis' => mt_rand(-62135596800000, 253402300799999),
        'timestamp-micros' => pick([mt_rand(-62135596800000, 253402300799999) * 1000, mt_rand(-62135596800000000, 253402300799999999)]),
    };
}

// What both sides read, in one form: strings and floats tagged, dates and times as ISO 8601.
function form($value)
{
    if ($value instanceof DateTimeInterface) {
        return ['$t' => $value->format('Y-m-d\TH:i:s.uP')];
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

$record = fn($type) => ['type' => 'record', 'name' => 'R', 'fields' => [['name' => 'f', 'type' => $type]]];
$input = [];
$reads = [];
for ($pair = 0; $pair < 600; $pair++) {
    $timed = $pair % 3 === 2;
    if ($timed) {
        [$writer, $reader] = time_pair();
    } else {
        // The item's union read into an array or map branch of the reader's union, or
        // unions of such containers on both sides.
        $writer = container(1);
        $reader = mt_rand(0, 1) ? ['null', reader_for($writer)] : reader_for($writer);
        if (mt_rand(0, 1)) {
            $writer = ['null', $writer];
            $reader = array_is_list($reader) ? $reader : ['null', $reader];
        }
    }
    for ($v = 0; $v < 3; $v++) {
        $value = ['f' => $timed ? time_value($writer) : value_of($writer)];
        $bytes = $m->encode($value, json_encode($record($writer)));
        $input[] = ['schema' => $record($writer), 'reader' => $record($reader), 'php' => bin2hex($bytes)];
        $reads[] = [$timed ? 'times' : 'unions', $bytes, $record($writer), $record($reader)];
    }
}
$process = proc_open(['/usr/bin/python3', __DIR__ . '/crosscheck.py'], [0 => ['pipe', 'r'], 1 => ['pipe', 'w']], $pipes);
fwrite($pipes[0], json_encode($input));
fclose($pipes[0]);
$results = json_decode(stream_get_contents($pipes[1]), true);
proc_close($process);

$tally = [];
$differences = [];
foreach ($reads as $i => [$kind, $bytes, $writer, $reader]) {
    $python = $results[$i] ?? ['error' => 'no result'];
    $ours = @$m->decode($bytes, json_encode($writer), json_encode($reader), Mirvo::DECODE_LOGICAL_TYPES);
    if (isset($python['resolved']) && $ours !== false && json_encode(form($ours)) === json_encode($python['resolved'])) {
        $outcome = 'same';
    } elseif (isset($python['refused']) && $ours === false) {
        $outcome = 'both refuse';
    } else {
        $outcome = 'different';
        $differences[] = json_encode(['writer' => $writer, 'reader' => $reader, 'bytes' => bin2hex($bytes),
            'python' => $python, 'php' => $ours === false ? error_get_last()['message'] ?? false : form($ours)]);
    }
    error_clear_last();
    $tally[$kind][$outcome] = ($tally[$kind][$outcome] ?? 0) + 1;
    if ($kind === 'times' && $ours !== false) {
        // Without the flag the count is in the reader's unit: the same instant, or refused
        // when it has no exact count there.
        $plain = @$m->decode($bytes, json_encode($writer), json_encode($reader));
        $instant = function ($v) use (&$instant, $reader) {
            if (is_array($v)) {
                return array_map($instant, $v);
            }
            if (!$v instanceof DateTimeInterface) {
                return $v;
            }
            $micros = $v->getTimestamp() * 1000000 + (int)$v->format('u');
            if (!is_int($micros)) {
                return 'beyond a long';
            }
            return str_contains(json_encode($reader), 'timestamp-millis') ? intdiv($micros - (($micros % 1000 + 1000) % 1000), 1000) : $micros;
        };
        $expected = $instant($ours->f);
        if ($plain === false) {
            $exact = !str_contains(json_encode($reader), 'timestamp-millis');
            $tally['times, without the flag'][$exact ? 'refused where exact' : 'refused: not whole milliseconds'] =
                ($tally['times, without the flag'][$exact ? 'refused where exact' : 'refused: not whole milliseconds'] ?? 0) + 1;
        } else {
            $tally['times, without the flag'][$plain->f === $expected ? 'the same instant' : 'another instant'] =
                ($tally['times, without the flag'][$plain->f === $expected ? 'the same instant' : 'another instant'] ?? 0) + 1;
        }
    }
}
// Where Python has no rule, ours alone: a writer's items of one type read into a reader's
// union of an array or map whose items are a union holding that type (or its promotion) read
// as the items do without the unions.
for ($pair = 0; $pair < 200; $pair++) {
    $item = pick(['null', 'boolean', 'int', 'long', 'float', 'double', 'string', 'bytes']);
    $key = mt_rand(0, 1) ? 'items' : 'values';
    $writer = ['type' => $key === 'items' ? 'array' : 'map', $key => $item];
    $plain = [$key => reader_for($item)] + $writer;
    $branches = [$plain[$key], $item === 'null' ? 'boolean' : 'null'];
    shuffle($branches);
    $reader = [$key => $branches] + $writer;
    $reader = mt_rand(0, 1) ? ['null', $reader] : [$reader, 'null'];
    $value = ['f' => value_of($writer)];
    $bytes = $m->encode($value, json_encode($record($writer)));
    $direct = $m->decode($bytes, json_encode($record($writer)), json_encode($record($plain)));
    $through = @$m->decode($bytes, json_encode($record($writer)), json_encode($record($reader)));
    $same = $direct !== false && $through !== false && json_encode(form($through)) === json_encode(form($direct));
    $tally['items into unions, ours alone'][$same ? 'same' : 'different'] =
        ($tally['items into unions, ours alone'][$same ? 'same' : 'different'] ?? 0) + 1;
    if (!$same && count($differences) < 5) {
        $differences[] = json_encode(['writer' => $writer, 'reader' => $reader, 'bytes' => bin2hex($bytes),
            'php' => $through === false ? error_get_last()['message'] ?? false : form($through)]);
    }
    error_clear_last();
}
ksort($tally);
foreach ($tally as $kind => $counts) {
    ksort($counts);
    echo $kind, ': ', implode(', ', array_map(fn($k, $n) => "$k " . ($n > 0 ? 'some' : 'none'), array_keys($counts), $counts)), "\n";
}
echo count($differences), " different\n", implode("\n", array_slice($differences, 0, 5)), "\n";
?>
--EXPECT--
items into unions, ours alone: same some
times: same some
times, without the flag: refused: not whole milliseconds some, the same instant some
unions: both refuse some, same some
0 different
