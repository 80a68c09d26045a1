--TEST--
encode: an encoding that outgrows its first buffer, and one that ends by an exception or exit() after it grew
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';
$m = new Mirvo();
$schema = json_encode(['type' => 'record', 'name' => 'R', 'fields' => [
    ['name' => 'big', 'type' => 'string'],
    ['name' => 'list', 'type' => ['type' => 'array', 'items' => 'string']],
    ['name' => 'after', 'type' => 'int'],
]]);
$big = str_repeat('a', 100000);
$data = (object)['big' => $big, 'list' => array_fill(0, 300, 'xyz'), 'after' => 1];
$bytes = $m->encode($data, $schema);
echo strlen($bytes), ' ', bin2hex(substr($bytes, 0, 4)), ' ', bin2hex(substr($bytes, 100003, 6)), ' ',
    bin2hex(substr($bytes, -6)), "\n";
var_dump($m->decode($bytes, $schema) == $data);

// Grown past the first buffer, then ended by a handler's exception at the missing member.
set_error_handler(function ($no, $message) { throw new ErrorException($message); });
try {
    var_dump($m->encode((object)['big' => $big, 'list' => []], $schema));
} catch (ErrorException $e) {
    echo "caught: ", $e->getMessage(), "\n";
}
restore_error_handler();
echo strlen($m->encode($data, $schema)), "\n";

// The same ended by exit(): the shutdown function can still encode.
echo run_with_module('
    $m = new Mirvo();
    $schema = \'{"type":"record","name":"R","fields":[{"name":"big","type":"string"},{"name":"x","type":"int"}]}\';
    register_shutdown_function(function () use ($m, $schema) {
        echo bin2hex($m->encode((object)["big" => "b", "x" => 1], $schema)), "\n";
    });
    set_error_handler(function () { exit(); });
    $m->encode((object)["big" => str_repeat("a", 5000)], $schema);
'), "\n";
?>
--EXPECT--
101207 c09a0c61 d8040678797a 0678797a0002
bool(true)
caught: Mirvo::encode(): missing data member: 'after' is in the schema but was not set!
101207
026202
