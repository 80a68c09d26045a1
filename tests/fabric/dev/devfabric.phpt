--TEST--
Developer fabric (fabric.py dev): answers, printed lines, decoding, onboarding, --status/--delay-ms, stop
--SKIPIF--
<?php
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip tests only the Python fabric, which valgrind would run too');
if (!is_executable('/usr/bin/python3')) die('skip needs /usr/bin/python3');
exec('/usr/bin/python3 -c "import avro" 2>&1', $out, $rc);
if ($rc !== 0) die('skip needs python3-avro');
exec('command -v openssl', $out, $rc);
if ($rc !== 0) die('skip needs the openssl CLI');
?>
--FILE--
<?php
// The checks live in devfabric_test.py; it prints nothing unless one fails.
passthru('/usr/bin/python3 ' . escapeshellarg(__DIR__ . '/devfabric_test.py') . ' 2>&1', $rc);
echo "exit $rc\n";
?>
--EXPECT--
exit 0
