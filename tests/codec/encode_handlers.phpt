--TEST--
encode: a warning turned into an exception, a throwing __toString and exit() from a handler end the encoding cleanly
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();
$schema = json_encode(['type' => 'record', 'name' => 'R', 'fields' => [
    ['name' => 'in', 'type' => ['type' => 'record', 'name' => 'In', 'fields' => [['name' => 'x', 'type' => 'int']]]],
    ['name' => 's', 'type' => 'string'],
]]);
$data = (object)['in' => [], 's' => 'x'];

set_error_handler(function ($no, $message) { throw new ErrorException($message); });
try {
    var_dump($m->encode($data, $schema));
} catch (ErrorException $e) {
    echo "caught: ", $e->getMessage(), "\n";
}
restore_error_handler();
// The nested array was marked while it was walked; it is unmarked again.
echo json_encode($data), "\n";

class Bad { function __toString(): string { throw new RuntimeException('no text'); } }
try {
    var_dump($m->encode((object)['in' => ['x' => 1], 's' => new Bad()], $schema));
} catch (RuntimeException $e) {
    echo "caught: ", $e->getMessage(), "\n";
}
try {
    var_dump($m->encode((object)['in' => ['x' => 1], 's' => new stdClass()], $schema));
} catch (Error $e) {
    echo "caught: ", $e->getMessage(), "\n";
}

// A handler may encode again from inside a warning of an encoding (which then refuses its record).
set_error_handler(function ($no, $message) use ($m) {
    echo "inner: ", bin2hex($m->encode((object)['in' => ['x' => 2], 's' => 'y'], $GLOBALS['schema'])), "\n";
    return true;
});
$outer = $m->encode($data, $schema);
echo "outer: ", $outer === false ? 'false' : bin2hex($outer), "\n";
restore_error_handler();

// exit() from a handler in the middle of an encoding: the shutdown function still sees the
// data without recursion marks, and a later encoding in the same thread works.
echo run_with_module('
    $m = new Mirvo();
    $schema = \'{"type":"record","name":"R","fields":[{"name":"in","type":{"type":"record","name":"In","fields":[{"name":"x","type":"int"}]}}]}\';
    $data = (object)["in" => []];
    register_shutdown_function(function () use ($m, $data, $schema) {
        echo json_encode($data), " ", bin2hex($m->encode((object)["in" => ["x" => 3]], $schema)), "\n";
    });
    set_error_handler(function () { exit(); });
    $m->encode($data, $schema);
'), "\n";
?>
--EXPECTF--
caught: Mirvo::encode(): missing data member: 'in.x' is in the schema but was not set!
{"in":[],"s":"x"}
caught: no text

Warning: Mirvo::encode(): field 's' cannot be encoded: a string needs a string, a number, a bool or an object with __toString, got an object of class stdClass in %s on line %d
bool(false)
inner: 040279
outer: false
{"in":[]} 06
