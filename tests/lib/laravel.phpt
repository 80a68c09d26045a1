--TEST--
Laravel: the provider boots in a minimal application; the singleton, the log channel and the mirvo:failed commands work
--SKIPIF--
<?php
require __DIR__ . '/phpunit.inc';
if ($why = lib_phpunit_missing()) die("skip $why");
?>
--FILE--
<?php
require __DIR__ . '/phpunit.inc';
lib_phpunit('LaravelTest.php');
?>
--EXPECT--
OK
