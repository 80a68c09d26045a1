--TEST--
Monolog: records arrive in batches (Avro, JSON text); a refused record is reported once and never re-enters the handler
--SKIPIF--
<?php
require __DIR__ . '/phpunit.inc';
if ($why = lib_phpunit_missing()) die("skip $why");
?>
--FILE--
<?php
require __DIR__ . '/phpunit.inc';
lib_phpunit('MonologTest.php');
?>
--EXPECT--
OK
