--TEST--
sendAsync: a burst of 5,000 under ulimit -n 1024: the pool takes and delivers all; a thread per message counts what it cannot deliver as failed
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
// Valgrind runs the child too, and the limits would act on valgrind's own files and mappings.
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip resource limits under valgrind');
?>
--FILE--
<?php
require __DIR__ . '/../async.inc';
async_burst_check('nofile');
?>
--EXPECT--
nofile, workers=2: consistent
nofile, workers=0: consistent
