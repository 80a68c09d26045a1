--TEST--
Constructor: properties, repeated calls, clones, subclasses, destructor and empty accessors
--EXTENSIONS--
mirvo
--FILE--
<?php
function state(Mirvo $m): string {
    return json_encode([$m->__debug, $m->__sslchecks, $m->getLastResponse(), $m->getDebugOutput(), $m->getLastResponseInfo()]);
}

$m = new Mirvo();
echo "new: ", state($m), "\n";

// A second call resets the properties the script changed.
$m->__debug = true;
$m->__sslchecks = 0;
$m->__construct('https://example.invalid/a/', '', null);
echo "again: ", state($m), "\n";

// Each named argument goes to its own slot.
$n = new Mirvo(capability_token: 'cap', fabric_url: 'https://x.invalid/');
echo "named: ", state($n), "\n";

// Clones keep the properties (and the configuration); the captures are not shared.
$m->__debug = true;
$m->__sslchecks = 1;
$c = clone $m;
echo "clone: ", state($c), "\n";
$c->__sslchecks = 2;
echo "source after clone change: ", $m->__sslchecks, "\n";

// The destructor may run any number of times.
$m->__destruct();
$m->__destruct();
echo "destructed: ", state($m), "\n";
unset($m, $c, $n);

class Sub extends Mirvo {
    public array $seen = ['a' => 1];
    public function __construct(public string $label = 'sub') {}
}
$s = new Sub();
echo "subclass without parent constructor: ", state($s), " ", json_encode($s->seen), " ", $s->label, "\n";
$s2 = clone $s;
echo "subclass clone: ", get_class($s2), " ", $s2->label, "\n";

class Sub2 extends Mirvo {
    public function __construct() { parent::__construct('https://example.invalid//'); $this->__sslchecks = 0; }
    public function __clone() { echo "__clone ran\n"; }
}
$t = new Sub2();
echo "subclass with parent constructor: ", state($t), "\n";
$t2 = clone $t;
echo "done\n";
?>
--EXPECT--
new: [false,3,null,null,false]
again: [false,3,null,null,false]
named: [false,3,null,null,false]
clone: [true,1,null,null,false]
source after clone change: 1
destructed: [true,1,null,null,false]
subclass without parent constructor: [false,3,null,null,false] {"a":1} sub
subclass clone: Sub sub
subclass with parent constructor: [false,0,null,null,false]
__clone ran
done
