--TEST--
decode: a message whose values would pass memory_limit gives false, and the script goes on
--EXTENSIONS--
mirvo
--SKIPIF--
<?php
// The system allocator (valgrind, ASan) enforces no memory_limit.
if (getenv('USE_ZEND_ALLOC') === '0') {
    die('skip memory_limit is not enforced under USE_ZEND_ALLOC=0');
}
?>
--FILE--
<?php
require __DIR__ . '/../codec.inc';
// 400,000 one-byte records make about 80 MB of objects: past a limit of 32M, within 256M.
$code = <<<'PHP'
$m = new Mirvo();
$schema = '{"type":"record","name":"R","fields":[{"name":"a","type":{"type":"array","items":
    {"type":"record","name":"N","fields":[{"name":"i","type":"int"}]}}}]}';
$message = "\x80\xea\x30" . str_repeat("\x02", 400000) . "\x00";
$start = microtime(true);
$r = $m->decode($message, $schema);
echo $r === false ? 'false' : count($r->a), microtime(true) - $start < 10 ? '' : ' (slow)', "\n";
$r = $m->decode("\x04\x02\x04\x00", $schema);
echo json_encode($r), ', still running with ', memory_get_usage() < (16 << 20) ? 'its memory back' : 'memory held', "\n";
PHP;
echo run_with_module($code, ['memory_limit' => '32M']), "\n";
echo run_with_module($code, ['memory_limit' => '256M']), "\n";

// The objects and strings of DECODE_LOGICAL_TYPES count: a 1 MB message of 1,000,000 zero
// timestamps, 400,000 dates, 3,000,000 two-byte decimals, each in a process of its own.
$logical = <<<'PHP'
[$type, $count, $item] = [%s, %d, %s];
$m = new Mirvo();
$schema = json_encode(['type' => 'record', 'name' => 'R', 'fields' => [['name' => 'a', 'type' => ['type' => 'array', 'items' => $type]]]]);
$varint = function (int $n) { $n <<= 1; $out = ''; while ($n > 0x7f) { $out .= chr($n & 0x7f | 0x80); $n >>= 7; } return $out . chr($n); };
$r = $m->decode($varint($count) . str_repeat($item, $count) . "\0", $schema, null, Mirvo::DECODE_LOGICAL_TYPES);
echo $r === false ? 'false' : count($r->a), ', then ';
$r = $m->decode($varint(2) . str_repeat($item, 2) . "\0", $schema, null, Mirvo::DECODE_LOGICAL_TYPES);
echo json_encode(array_map(fn($v) => is_object($v) ? $v->format('Y-m-d') : $v, $r->a)), "\n";
PHP;
foreach ([[['type' => 'long', 'logicalType' => 'timestamp-millis'], 1000000, "\0"], [['type' => 'int', 'logicalType' => 'date'], 400000, "\0"],
          [['type' => 'bytes', 'logicalType' => 'decimal', 'precision' => 4, 'scale' => 2], 3000000, "\x02\x05"]] as [$type, $count, $item]) {
    echo run_with_module(sprintf($logical, var_export($type, true), $count, var_export($item, true)), ['memory_limit' => '128M']), "\n";
}

// A resolved decode refused while it copies a default into 65,536 items that take no bytes
// (1,000 strings each): later decodes of a megabyte, or of a record given a 300 kB default, work.
$after = <<<'PHP'
$m = new Mirvo();
$item = fn(array $more) => ['type' => 'record', 'name' => 'N', 'fields' => array_merge([['name' => 'z', 'type' => 'null']], $more)];
$record = fn(array $fields) => json_encode(['type' => 'record', 'name' => 'R', 'fields' => $fields]);
$writer = $record([['name' => 'a', 'type' => ['type' => 'array', 'items' => $item([])]]]);
$reader = $record([['name' => 'a', 'type' => ['type' => 'array', 'items' => $item([['name' => 's',
    'type' => ['type' => 'array', 'items' => 'string'], 'default' => array_map(fn($i) => "s$i", range(1, 1000))]])]]]);
var_dump($m->decode("\x80\x80\x08\x00", $writer, $reader));
$bytes = $record([['name' => 'b', 'type' => 'bytes']]);
$r = $m->decode("\x80\x80\x80\x01" . str_repeat('x', 1 << 20), $bytes);
echo $r === false ? 'false' : strlen($r->b), "\n";
$r = $m->decode("\x80\x80\x80\x01" . str_repeat('x', 1 << 20), $bytes, $record([['name' => 'b', 'type' => 'bytes'],
    ['name' => 'c', 'type' => 'string', 'default' => str_repeat('y', 300000)]]));
echo $r === false ? 'false' : strlen($r->b) . ' ' . strlen($r->c), "\n";
PHP;
echo run_with_module($after, ['memory_limit' => '128M']), "\n";
?>
--EXPECT--
false
{"a":[{"i":1},{"i":2}]}, still running with its memory back
400000
{"a":[{"i":1},{"i":2}]}, still running with its memory back
false, then ["1970-01-01","1970-01-01"]
false, then ["1970-01-01","1970-01-01"]
false, then ["0.05","0.05"]
bool(false)
1048576
1048576 300000
