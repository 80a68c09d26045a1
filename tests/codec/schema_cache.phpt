--TEST--
schema cache: exact bytes up to the first NUL, eviction past the bound (also of a schema in use), invalid schemas refused alike every time, the same results with the cache off
--EXTENSIONS--
mirvo
--INI--
mirvo.schema_cache_size=1
--FILE--
<?php
require __DIR__ . '/../codec.inc';

// Run here with a cache of one entry, and in child processes with 0 (off), 2 and 64.
$body = <<<'PHP'
$m = new Mirvo();
$show = fn($bytes) => $bytes === false ? 'false' : bin2hex($bytes);

// Two schemas one byte apart, used in turn.
$a = record_schema(['a' => 'int']);
$b = record_schema(['b' => 'int']);
$out = [];
foreach ([$a, $b, $a, $b, $b, $a] as $i => $schema) {
    $data = ['a' => 1, 'b' => 2];
    $out[] = $show($m->encode($i % 2 ? $data : (object)$data, $schema)) . ':' . json_encode($m->decode("\x06", $schema));
}
echo 'one byte apart: ', implode(' ', $out), "\n";

// The text ends at its first NUL: what follows it is not part of the schema.
$out = [];
foreach ([$a, "$a\0$b", "$a\0", "$b\0$a", "$b\0garbage"] as $schema) {
    $out[] = $show($m->encode(['a' => 1, 'b' => 2], $schema));
}
echo 'after a NUL: ', implode(' ', $out), ', before it: ', decode_or_refusal($m, "\x02", "\0$a"), "\n";

// More schemas than a small cache holds, taken again after they were evicted: the fixed
// size differs, so a schema mistaken for another fails or encodes other bytes.
$fixed = fn(int $i) => record_schema(['n' => 'int', 'f' => ['type' => 'fixed', 'name' => 'F', 'size' => $i]]);
$out = [];
foreach ([1, 2, 3, 1, 4, 2, 5, 3, 1, 1, 2, 5] as $k => $i) {
    $data = ['n' => $i, 'f' => str_repeat('x', $i)];
    $bytes = $m->encode($k % 2 ? (object)$data : $data, $fixed($i));
    $back = $bytes === false ? false : $m->decode($bytes, $fixed($i));
    $out[] = $bytes === chr(2 * $i) . str_repeat('x', $i) && $back == (object)$data ? "$i" : "$i:" . $show($bytes);
}
echo 'past the bound: ', implode(' ', $out), "\n";

// Objects decoded under schemas evicted since keep their property names (which the schemas
// held for the request), and a schema parsed again makes them anew.
$kept = [];
foreach (['first', 'second', 'third', 'first'] as $name) {
    $kept[] = $m->decode("\x02\x04", record_schema([$name => 'int', "{$name}_too" => 'int'], 'K' . count($kept)));
}
echo 'kept: ', json_encode($kept), "\n";

// A member's __toString uses other schemas while the record's own is being walked: with a
// small cache it is evicted mid-encoding and must stay intact until the encoding is done.
$outer = record_schema(['n' => 'int', 'text' => 'string', 'f' => ['type' => 'fixed', 'name' => 'F', 'size' => 2],
    'tail' => ['type' => 'array', 'items' => 'long']]);
$text = new class($m, $fixed, $show) {
    public function __construct(private $m, private $fixed, private $show) {}
    public function __toString(): string
    {
        $nested = [];
        foreach ([3, 4, 3] as $i) {
            $nested[] = ($this->show)($this->m->encode(['n' => $i, 'f' => str_repeat('y', $i)], ($this->fixed)($i)));
        }
        echo "  __toString: nested: ", implode(' ', $nested), "\n";
        return 'x';
    }
};
$bytes = $m->encode(['n' => 7, 'text' => $text, 'f' => 'zz', 'tail' => [1, 2, 3]], $outer);
echo 'in use: ', $show($bytes), ' ', json_encode($m->decode($bytes, $outer)), "\n";

// A string passed again is found by the string itself: texts made anew each time (the engine
// gives a freed string's memory to the next one), changed in place, or as a pair, are never
// taken for the one before.
$out = [];
for ($i = 0; $i < 40; $i++) {
    $schema = record_schema(['v' => $i % 2 ? 'int' : 'string']);
    $bytes = $m->encode(['v' => 5], $schema);
    $reader = record_schema(['v' => $i % 2 ? ($i % 4 === 1 ? 'long' : 'double') : 'bytes']);
    $read = $m->decode($bytes, $schema, $reader);
    $out[$show($bytes) . ' ' . json_encode($read, JSON_PRESERVE_ZERO_FRACTION)] = true;
    unset($schema, $reader, $read);
}
$changed = record_schema(['v' => 'int']);
$first = $show($m->encode(['v' => 5], $changed));
$changed[strpos($changed, '"int"') + 1] = 'l'; // "lnt": no type
$changed = str_replace('"lnt"', '"long"', $changed);
echo 'strings made anew: ', implode(', ', array_keys($out)), '; changed: ', $first, ' ', $show($m->encode(['v' => 1 << 40], $changed)), "\n";

// An invalid schema one byte away from a valid one that is cached, used twice.
$bad = record_schema(['a' => 'inx']);
var_dump(decode_or_refusal($m, "\x02", $bad), decode_or_refusal($m, "\x02", $bad), $m->decode("\x02", $a));
PHP;

ob_start();
eval($body);
$here = ob_get_clean();
echo $here;
$prelude = 'require ' . var_export(__DIR__ . '/../codec.inc', true) . ';';
foreach ([0, 2, 64] as $size) {
    $there = run_with_module($prelude . $body, ['mirvo.schema_cache_size' => $size]);
    echo "cache of $size: ", $there === trim($here) ? "the same\n" : "DIFFERS:\n$there\n";
}

// Fatal: the same message with the cache off and on, after the schema was refused twice.
$fatal = '$bad = ' . var_export($bad, true) . '; $m = new Mirvo(); for ($i = 0; $i < 2; $i++) { try { $m->decode("\x02", $bad); } catch (MirvoException) {} } $m->encode([], $bad);';
$off = run_with_module($fatal, ['mirvo.schema_cache_size' => 0]);
echo $off === run_with_module($fatal) ? 'cache of 0 and 64: ' : 'DIFFERS: ', preg_replace('/ in Command line code.*/s', '', $off), "\n";
$m->encode([], $bad);
?>
--EXPECTF--
one byte apart: 02:{"a":3} 04:{"b":3} 02:{"a":3} 04:{"b":3} 04:{"b":3} 02:{"a":3}
after a NUL: 02 02 02 04 04, before it: INVALID_SCHEMA: invalid schema: not valid JSON: Empty: no JSON found
past the bound: 1 2 3 1 4 2 5 3 1 1 2 5
kept: [{"first":1,"first_too":2},{"second":1,"second_too":2},{"third":1,"third_too":2},{"first":1,"first_too":2}]
  __toString: nested: 06797979 0879797979 06797979
in use: 0e02787a7a0602040600 {"n":7,"text":"x","f":"zz","tail":[1,2,3]}
strings made anew: 0235 {"v":"5"}, 0a {"v":5}, 0a {"v":5.0}; changed: 0a 808080808040
string(%d) "INVALID_SCHEMA: invalid schema: unknown type 'inx' (field 'a' of record 'R')"
string(%d) "INVALID_SCHEMA: invalid schema: unknown type 'inx' (field 'a' of record 'R')"
object(stdClass)#%d (1) {
  ["a"]=>
  int(1)
}
cache of 0: the same
cache of 2: the same
cache of 64: the same
cache of 0 and 64: Fatal error: Uncaught MirvoException: invalid schema: unknown type 'inx' (field 'a' of record 'R')

Fatal error: Uncaught MirvoException: invalid schema: unknown type 'inx' (field 'a' of record 'R') in %s:%d
Stack trace:
#0 %s(%d): Mirvo->encode(Array, '{"type":"record...')
#1 {main}
  thrown in %s on line %d
