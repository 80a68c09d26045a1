--TEST--
encode: members by plain name, missing members, and the caller's data left as it was
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();

class Member extends stdClass
{
    public $pub = 'p';
    protected $prot = 'q';
    private $priv = 'r';
    public int $typed;
}
// Private and protected properties count as absent, so do unset typed ones: each refuses the
// record. Dynamic and referenced properties are found.
$o = new Member();
$o->dyn = 'd';
$target = 9;
$o->ref = &$target;
foreach (['prot' => 'string', 'priv' => 'string', 'typed' => 'int'] as $name => $type) {
    var_dump($m->encode($o, record_schema(['pub' => 'string', $name => $type])));
}
echo bin2hex($m->encode($o, record_schema(['pub' => 'string', 'dyn' => 'string', 'ref' => 'long']))), "\n";

// A missing member of a nested record, or a missing nested record, refuses the record with
// the member's path (a union with null and a default are no loss).
$schema = record_schema(['a' => ['type' => 'record', 'name' => 'In', 'fields' => [
    ['name' => 'x', 'type' => 'int'], ['name' => 'y', 'type' => ['null', 'int']],
    ['name' => 'z', 'type' => 'int', 'default' => 3]]]]);
var_dump($m->encode((object)['a' => ['y' => 5]], $schema));
var_dump($m->encode((object)[], $schema));
echo bin2hex($m->encode((object)['a' => ['x' => 1]], $schema)), "\n";

// Conversions work on copies: the caller's values, nested ones included, keep their types.
$schema = record_schema(['s' => 'string', 'i' => 'int', 'd' => 'double', 'b' => 'boolean',
    'list' => ['type' => 'array', 'items' => 'string'], 'u' => ['null', 'string'],
    'in' => ['type' => 'record', 'name' => 'In', 'fields' => [['name' => 'n', 'type' => 'long']]]]);
$shared = [1, 2];
$data = (object)['s' => 12, 'i' => '34', 'd' => '5.5', 'b' => 'yes', 'list' => $shared, 'u' => 7,
                 'in' => ['n' => '8']];
$before = serialize($data);
echo bin2hex($m->encode($data, $schema)), "\n";
var_dump(serialize($data) === $before, $shared);
?>
--EXPECTF--
Warning: Mirvo::encode(): missing data member: 'prot' is in the schema but was not set! in %s on line %d
bool(false)

Warning: Mirvo::encode(): missing data member: 'priv' is in the schema but was not set! in %s on line %d
bool(false)

Warning: Mirvo::encode(): missing data member: 'typed' is in the schema but was not set! in %s on line %d
bool(false)
0270026412

Warning: Mirvo::encode(): missing data member: 'a.x' is in the schema but was not set! in %s on line %d
bool(false)

Warning: Mirvo::encode(): missing data member: 'a' is in the schema but was not set! in %s on line %d
bool(false)
020006
0431324400000000000016400104023102320002023710
bool(true)
array(2) {
  [0]=>
  int(1)
  [1]=>
  int(2)
}
