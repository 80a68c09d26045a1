--TEST--
encode: an invalid schema throws MirvoException once the call has released what it held; caught, the script goes on; uncaught, it ends
--EXTENSIONS--
mirvo
--FILE--
<?php
$m = new Mirvo();
$data = (object)['a' => 1, 'b' => str_repeat('x', 100)];
$invalid = '{"type":"record","name":"R","namespace_abc":"shop","fields":[{"name":"a","type":"int"},{"name":"b","type":["null","Customer"]}]}';
for ($i = 0; $i < 2; $i++) {
    try {
        $m->encode($data, $invalid);
        echo "not reached\n";
    } catch (MirvoException $e) {
        printf("%s %s: %s\n", get_class($e), $e->getCode() === MirvoException::INVALID_SCHEMA ? 'INVALID_SCHEMA' : $e->getCode(),
               $e->getMessage());
    }
}
echo bin2hex($m->encode($data, '{"type":"record","name":"R","fields":[{"name":"a","type":"int"}]}')), "\n";
$m->encode($data, $invalid);
echo "not reached\n";
?>
--EXPECTF--
MirvoException INVALID_SCHEMA: invalid schema: unknown type 'Customer' (looked up as 'shop.Customer') (field 'b' of record 'R')
MirvoException INVALID_SCHEMA: invalid schema: unknown type 'Customer' (looked up as 'shop.Customer') (field 'b' of record 'R')
02

Fatal error: Uncaught MirvoException: invalid schema: unknown type 'Customer' (looked up as 'shop.Customer') (field 'b' of record 'R') in %s:%d
Stack trace:
#0 %s(%d): Mirvo->encode(Object(stdClass), '{"type":"record...')
#1 {main}
  thrown in %s on line %d
