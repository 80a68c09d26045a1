--TEST--
Symfony Messenger: a real bus sends through the transport; failures go through retry and the failure transport
--SKIPIF--
<?php
require __DIR__ . '/phpunit.inc';
if ($why = lib_phpunit_missing()) die("skip $why");
?>
--FILE--
<?php
require __DIR__ . '/phpunit.inc';
lib_phpunit('MessengerTest.php');
?>
--EXPECT--
OK
