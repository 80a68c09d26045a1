--TEST--
php.ini numbers are read as decimal only; a value that is not a number in range gives one start-up warning naming the setting and the default in force, which the information page and ini_get show
--EXTENSIONS--
mirvo
--FILE--
<?php
require __DIR__ . '/../codec.inc';

// Each case a process of its own (start-up values). The child starts the delivery pool
// against a closed port, so "workers" is the pool the value really gave.
$child = <<<'PHP'
$name = getenv('CASE_NAME');
(new Mirvo('https://127.0.0.1:1'))->sendAsync('/t', 'm');
ob_start();
(new ReflectionExtension('mirvo'))->info();
preg_match('/^' . preg_quote($name) . ' => (.*) => /m', ob_get_clean(), $row);
ob_start();
(new ReflectionExtension('mirvo'))->info();
preg_match('/^async workers running => (\d+)/m', ob_get_clean(), $workers);
echo "| ini_get ", var_export(ini_get($name), true), ", row ", $row[1], ", workers ", $workers[1];
PHP;

$cases = [
    ['mirvo.async_workers', 'two'],
    ['mirvo.async_workers', '-1'],
    ['mirvo.async_workers', '0x10'],
    ['mirvo.async_workers', '1e3'],
    ['mirvo.async_workers', '300'],
    ['mirvo.async_workers', '3.5'],
    ['mirvo.async_workers', '010'],
    ['mirvo.async_workers', '0'],
    ['mirvo.async_queue_size', '0'],
    ['mirvo.async_queue_size', '99999999999999999999999'],
    ['mirvo.shutdown_timeout', '-1'],
    ['mirvo.shutdown_timeout', '1e1'],
    ['mirvo.shutdown_timeout', '0.3'],
    ['mirvo.async_timeout', '0x10'],
    ['mirvo.async_timeout', '1.2.3'],
    ['mirvo.timeout', '-0.5'],
    ['mirvo.timeout', '.5'],
    ['mirvo.schema_cache_size', '64k'],
    ['mirvo.keepalive', 'maybe'],
    ['mirvo.keepalive', '2'],
    ['mirvo.keepalive', 'no'],
    ['mirvo.async_http2', 'maybe'],
    ['mirvo.async_retry', 'sometimes'],
    ['mirvo.spool_sync', 'Off'],
    ['mirvo.spool_sync', '"off"'],
    ['mirvo.spool_sync', 'sometimes'],
];
foreach ($cases as [$name, $value]) {
    putenv("CASE_NAME=$name");
    // One attempt: the closed port is not retried until the shutdown bound.
    // (the retry case's message is held no longer than the exit's bound of 0 s)
    $out = run_with_module($child, array_merge(['mirvo.async_retry' => 'none', 'mirvo.shutdown_timeout' => '0'],
                                               [$name => $value]));
    $warnings = preg_match_all('/Warning: /', $out);
    echo "$name = \"$value\": $warnings warning(s) ", preg_replace('/^\s*(PHP )?Warning:\s+PHP Startup:\s+| in Unknown on line 0/m', '', $out), "\n";
}
?>
--EXPECT--
mirvo.async_workers = "two": 1 warning(s) mirvo.async_workers = "two" is not a whole number from 0 to 256; the default 2 is used
| ini_get '2', row 2, workers 2
mirvo.async_workers = "-1": 1 warning(s) mirvo.async_workers = "-1" is not a whole number from 0 to 256; the default 2 is used
| ini_get '2', row 2, workers 2
mirvo.async_workers = "0x10": 1 warning(s) mirvo.async_workers = "0x10" is not a whole number from 0 to 256; the default 2 is used
| ini_get '2', row 2, workers 2
mirvo.async_workers = "1e3": 1 warning(s) mirvo.async_workers = "1e3" is not a whole number from 0 to 256; the default 2 is used
| ini_get '2', row 2, workers 2
mirvo.async_workers = "300": 1 warning(s) mirvo.async_workers = "300" is not a whole number from 0 to 256; the default 2 is used
| ini_get '2', row 2, workers 2
mirvo.async_workers = "3.5": 1 warning(s) mirvo.async_workers = "3.5" is not a whole number from 0 to 256; the default 2 is used
| ini_get '2', row 2, workers 2
mirvo.async_workers = "010": 0 warning(s) | ini_get '010', row 010, workers 10
mirvo.async_workers = "0": 0 warning(s) | ini_get '0', row 0, workers 0
mirvo.async_queue_size = "0": 1 warning(s) mirvo.async_queue_size = "0" is not a whole number from 1 to 100000000; the default 10000 is used
| ini_get '10000', row 10000, workers 2
mirvo.async_queue_size = "99999999999999999999999": 1 warning(s) mirvo.async_queue_size = "99999999999999999999999" is not a whole number from 1 to 100000000; the default 10000 is used
| ini_get '10000', row 10000, workers 2
mirvo.shutdown_timeout = "-1": 1 warning(s) mirvo.shutdown_timeout = "-1" is not a number of seconds from 0 to 86400; the default 30 is used
| ini_get '30', row 30, workers 2
mirvo.shutdown_timeout = "1e1": 1 warning(s) mirvo.shutdown_timeout = "1e1" is not a number of seconds from 0 to 86400; the default 30 is used
| ini_get '30', row 30, workers 2
mirvo.shutdown_timeout = "0.3": 0 warning(s) | ini_get '0.3', row 0.3, workers 2
mirvo.async_timeout = "0x10": 1 warning(s) mirvo.async_timeout = "0x10" is not a number of seconds from 0 to 86400; the default 10 is used
| ini_get '10', row 10, workers 2
mirvo.async_timeout = "1.2.3": 1 warning(s) mirvo.async_timeout = "1.2.3" is not a number of seconds from 0 to 86400; the default 10 is used
| ini_get '10', row 10, workers 2
mirvo.timeout = "-0.5": 1 warning(s) mirvo.timeout = "-0.5" is not a number of seconds from 0 to 86400; the default 30 is used
| ini_get '30', row 30, workers 2
mirvo.timeout = ".5": 0 warning(s) | ini_get '.5', row .5, workers 2
mirvo.schema_cache_size = "64k": 1 warning(s) mirvo.schema_cache_size = "64k" is not a whole number from 0 to 1000000; the default 64 is used
| ini_get '64', row 64, workers 2
mirvo.keepalive = "maybe": 1 warning(s) mirvo.keepalive = "maybe" is not On or Off; the default On is used
| ini_get '1', row 1, workers 2
mirvo.keepalive = "2": 1 warning(s) mirvo.keepalive = "2" is not On or Off; the default On is used
| ini_get '1', row 1, workers 2
mirvo.keepalive = "no": 0 warning(s) | ini_get '', row no value, workers 2
mirvo.async_http2 = "maybe": 1 warning(s) mirvo.async_http2 = "maybe" is not On or Off; the default On is used
| ini_get '1', row 1, workers 2
mirvo.async_retry = "sometimes": 1 warning(s) mirvo.async_retry = "sometimes" is not one of none, safe, all; the default all is used
| ini_get 'all', row all, workers 2
mirvo.spool_sync = "Off": 0 warning(s) | ini_get '', row no value, workers 2
mirvo.spool_sync = ""off"": 0 warning(s) | ini_get 'off', row off, workers 2
mirvo.spool_sync = "sometimes": 1 warning(s) mirvo.spool_sync = "sometimes" is not off or a whole number from 0 to 86400000; the default 1000 is used
| ini_get '1000', row 1000, workers 2
