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
echo $r === false ? 'false' : count($r->a), microtime(true) - $start < 2 ? '' : ' (slow)', "\n";
$r = $m->decode("\x04\x02\x04\x00", $schema);
echo json_encode($r), ', still running with ', memory_get_usage() < (16 << 20) ? 'its memory back' : 'memory held', "\n";
PHP;
echo run_with_module($code, ['memory_limit' => '32M']), "\n";
echo run_with_module($code, ['memory_limit' => '256M']), "\n";
?>
--EXPECT--
false
{"a":[{"i":1},{"i":2}]}, still running with its memory back
400000
{"a":[{"i":1},{"i":2}]}, still running with its memory back
