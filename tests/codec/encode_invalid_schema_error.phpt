--TEST--
encode: an invalid schema is a fatal error raised after the call has released what it held
--EXTENSIONS--
mirvo
--FILE--
<?php
$m = new Mirvo();
$data = (object)['a' => 1, 'b' => str_repeat('x', 100)];
$m->encode($data, '{"type":"record","name":"R","namespace_abc":"shop","fields":[{"name":"a","type":"int"},{"name":"b","type":["null","Customer"]}]}');
echo "not reached\n";
?>
--EXPECTF--
Fatal error: Mirvo::encode(): invalid schema: unknown type 'Customer' (looked up as 'shop.Customer') (field 'b' of record 'R') in %s on line %d
