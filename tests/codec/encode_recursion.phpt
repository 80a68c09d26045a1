--TEST--
encode: self-referencing data under a recursive schema gives "recursion detected", deep data a warning, and the data stays usable
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();
$schema = json_encode(['type' => 'record', 'name' => 'Node', 'fields' => [
    ['name' => 'v', 'type' => 'int'],
    ['name' => 'next', 'type' => ['null', 'Node']],
    ['name' => 'kids', 'type' => ['type' => 'array', 'items' => 'Node']],
]]);

// A finite chain encodes, and decodes back.
$chain = (object)['v' => 1, 'kids' => [], 'next' => ['v' => 2, 'kids' => [['v' => 3, 'kids' => []]]]];
$bytes = $m->encode($chain, $schema);
echo bin2hex($bytes), "\n";
echo json_encode($m->decode($bytes, $schema)), "\n";

// The same object twice side by side is not recursion.
$leaf = (object)['v' => 4, 'kids' => []];
echo bin2hex($m->encode((object)['v' => 0, 'next' => $leaf, 'kids' => [$leaf, $leaf]], $schema)), "\n";

// Cycles through an object and through a referenced array.
$o = (object)['v' => 1, 'kids' => []];
$o->next = $o;
var_dump($m->encode($o, $schema));
$a = ['v' => 1, 'kids' => []];
$a['kids'][] = &$a;
var_dump($m->encode((object)['v' => 0, 'next' => null, 'kids' => [$a]], $schema));

// The marks are gone afterwards: PHP's own walk sees no recursion where there is none.
$o->next = null;
echo json_encode($o), "\n";

// Deep but finite data stops at the nesting limit instead of exhausting the stack.
$deep = null;
for ($i = 0; $i < 2000; $i++) {
    $deep = ['v' => $i, 'next' => $deep, 'kids' => []];
}
var_dump($m->encode((object)$deep, $schema));
$shallow = null;
for ($i = 0; $i < 500; $i++) {
    $shallow = ['v' => $i, 'next' => $shallow, 'kids' => []];
}
var_dump(strlen($m->encode((object)$shallow, $schema)));

// A record that must contain itself: its missing member refuses the record.
var_dump($m->encode((object)[], '{"type":"record","name":"Loop","fields":[{"name":"me","type":"Loop"}]}'));
?>
--EXPECTF--
02020400020600000000
{"v":1,"next":{"v":2,"next":null,"kids":[{"v":3,"next":null,"kids":[]}]},"kids":[]}
00020800000408000008000000

Warning: Mirvo::encode(): recursion detected in %s on line %d
bool(false)

Warning: Mirvo::encode(): recursion detected in %s on line %d
bool(false)
{"v":1,"kids":[],"next":null}

Warning: Mirvo::encode(): field 'next%s' cannot be encoded: the data is nested too deeply in %s on line %d
bool(false)
int(%d)

Warning: Mirvo::encode(): missing data member: 'me' is in the schema but was not set! in %s on line %d
bool(false)
