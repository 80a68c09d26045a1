--TEST--
Failure lines: each message that ends undelivered gets one line in PHP's error log (status, the start of the answer escaped, the token masked), rate-limited with one count line; never displayed, never through the script's error handler; none with log_errors off; with a spool the failed message keeps the start of the answer (mirvo-failed show)
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$answer = "bad\r\nPHP Fatal error: fake \"x\" cap-secret-token, then " . str_repeat('z', 200);
$bad = fabric_scenario(['status' => 400, 'body' => $answer]);
$ok = fabric_scenario([]);
putenv("BAD=$bad");
putenv("OK=$ok");
putenv('CLOSED=' . fabric_base('closed') . '/');
$script = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$handled = 0;
set_error_handler(function (int $type, string $message) use (&$handled) {
    $handled++;
    throw new ErrorException($message, 0, $type);
});
$bad = transport_client(getenv('BAD'), 'good', 'cap-secret-token');
(new Mirvo(getenv('CLOSED'), 'ft', 'cap-secret-token'))->sendAsync('/unreached', 'm');
Mirvo::flush(30.0);
$bad->sendAsync('/first', 'm');
transport_client(getenv('OK'))->sendAsync('/fine', 'm');
Mirvo::flush(30.0);
for ($i = 0; $i < 29; $i++) {
    $bad->sendAsync("/m$i", 'm');
}
Mirvo::flush(30.0);
echo "handler called $handled times\n";
PHP;
foreach (['1', '0'] as $log_errors) {
    $log = tempnam(sys_get_temp_dir(), 'mirvo-log-');
    $run = transport_run_php($script, ['log_errors' => $log_errors, 'error_log' => $log, 'display_errors' => '1',
        'mirvo.async_retry' => 'none']);
    echo "log_errors=$log_errors: exit {$run['exit']}, output ", json_encode($run['out']), ', stderr ', json_encode($run['err']), "\n";
    $lines = file($log, FILE_IGNORE_NEW_LINES);
    unlink($log);
    if ($log_errors === '0') {
        echo "  lines: ", count($lines), "\n";
        continue;
    }
    // PHP's own log format: "[date] text".
    $texts = array_map(fn($line) => preg_replace('/^\[[^\]]+\] /', '', $line), $lines);
    echo "  lines: ", count($lines), ", all dated: ", json_encode(count(preg_grep('/^\[\d\d-\w{3}-\d{4} [\d:]+ [^\]]+\] /', $lines)) === count($lines)), "\n";
    echo "  token anywhere: ", json_encode(str_contains(implode("\n", $lines), 'cap-secret-token')), "\n";
    $ids = [];
    foreach (array_slice($texts, 0, 2) as $text) {
        $text = preg_replace_callback('/^mirvo: message (.+?) to /', function ($m) use (&$ids) {
            $ids[] = $m[1];
            return 'mirvo: message <id> to ';
        }, $text);
        echo '  ', str_replace($bad, '<bad>', $text), "\n";
    }
    echo "  ids: ", json_encode(count(preg_grep('/^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/', $ids)) === 2 && $ids[0] !== $ids[1]), "\n";
    echo "  then: ", count(preg_grep('#^mirvo: message .+? to /s/' . $bad . '/m\d+ failed after 1 attempts: HTTP 400; answer: #', $texts)), " lines of the burst\n";
    echo "  last: ", end($texts), "\n";
}

echo "--- with a spool, the failed message keeps the start of the answer; mirvo-failed show prints it\n";
$dir = spool_dir();
$run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
transport_client(getenv('BAD'), 'good', 'cap-secret-token')->sendAsync('/kept', 'm');
echo json_encode(Mirvo::flush(30.0));
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_retry' => 'none']);
echo $run['out'], $run['err'], "\n";
echo "token in the spool directory: ", json_encode(str_contains(implode('', array_map('file_get_contents', glob("$dir/*"))), 'cap-secret-token')), "\n";
$list = spool_tool(['--dir=' . $dir, 'list']);
preg_match('/^([0-9a-f]{16}) /m', $list['out'], $m);
$show = spool_tool(['--dir=' . $dir, 'show', $m[1] ?? '?']);
echo implode("\n", preg_grep('/^(reason|answer|topic):/', explode("\n", str_replace($bad, '<bad>', $show['out'])))), "\n", $show['err'];
spool_remove_dir($dir);
?>
--EXPECT--
log_errors=1: exit 0, output "handler called 0 times\n", stderr ""
  lines: 21, all dated: true
  token anywhere: false
  mirvo: message <id> to /unreached failed after 1 attempts: curl error 7: Couldn't connect to server
  mirvo: message <id> to /s/<bad>/first failed after 1 attempts: HTTP 400; answer: "bad\x0d\x0aPHP Fatal error: fake \"x\" ***, then zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz" (cut)
  ids: true
  then: 18 lines of the burst
  last: mirvo: 11 more messages failed; their lines were left out (at most 20 a minute)
log_errors=0: exit 0, output "handler called 0 times\n", stderr ""
  lines: 0
--- with a spool, the failed message keeps the start of the answer; mirvo-failed show prints it
true
token in the spool directory: false
topic:         /kept
reason:        HTTP 400
answer:        "bad\x0d\x0aPHP Fatal error: fake \"x\" ***, then zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz" (cut)
