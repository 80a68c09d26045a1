--TEST--
sendAsync: a burst of 5,000 under an address-space limit: the pool takes and delivers all; a thread per message refuses with false what it cannot start and counts what it cannot deliver as failed
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
// Valgrind runs the child too, and the limits would act on valgrind's own files and mappings.
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip resource limits under valgrind');
// The sanitizer reserves far more address space than such a limit allows.
if (getenv('MIRVO_TEST_MODE') === 'asan') die('skip an address-space limit cannot be set under ASan');
?>
--FILE--
<?php
require __DIR__ . '/../async.inc';
async_burst_check('as');
?>
--EXPECT--
as, workers=2: consistent
as, workers=0: consistent
