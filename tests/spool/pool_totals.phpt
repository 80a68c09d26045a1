--TEST--
Spool: the pool's delivered, failed and retried totals add up every process of the directory, while they run and after they exit; php --ri of another process shows them beside its own zeros; mirvo-failed pending lists what is still to deliver
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$dir = spool_dir();
$ini = ['mirvo.spool_dir' => $dir, 'mirvo.async_backoff' => 0.05];
// The rows of php --ri mirvo in a process of its own that sends nothing.
$info = function () use ($dir): array {
    $command = [getenv('MIRVO_PHP') ?: PHP_BINARY, '-n', '-d', 'extension=' . getenv('MIRVO_MODULE'),
                '-d', "mirvo.spool_dir=$dir", '--ri', 'mirvo'];
    $process = proc_open($command, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    fclose($pipes[1]);
    fclose($pipes[2]);
    proc_close($process);
    preg_match_all('/^(async (?:delivered|failed|retried)(?: \(all processes\))?|async totals updated|spool directory|spool pending) => (.*)$/m', $out, $m);
    return array_combine($m[1], $m[2]);
};
$totals = fn(array $rows) => implode(' ', array_map(fn($k) => $rows["async $k (all processes)"] ?? '?', ['delivered', 'failed', 'retried']));
echo "before any: ", $totals($info()), ", updated ", $info()['async totals updated'], "\n";

$ok = fabric_scenario(['keep_alive' => true]);
$refusing = fabric_scenario(['status' => 400]);
// Each process: 5 delivered, 2 refused for good, and 1 delivered on its second attempt.
$code = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$ok = transport_client(getenv('OK'));
for ($i = 0; $i < 5; $i++) {
    $ok->sendAsync("/ok$i", "m$i");
}
transport_client(getenv('REFUSING'))->sendAsync('/refused1', 'r1');
transport_client(getenv('REFUSING'))->sendAsync('/refused2', 'r2');
transport_client(getenv('BUSY'))->sendAsync('/busy', 'b');
var_dump(Mirvo::flush(30.0));
if ($release = getenv('RELEASE')) {
    echo "flushed\n";
    // Lives on until told: its totals must reach the file while it runs.
    for ($end = microtime(true) + 60; !file_exists($release) && microtime(true) < $end;) {
        usleep(20000);
    }
}
$s = Mirvo::asyncStats();
echo "own: {$s['delivered']} {$s['failed']} {$s['retried']}\n";
PHP;
$children = [];
$release = "$dir.release";
foreach (range(1, 4) as $n) {
    putenv("OK=$ok");
    putenv("REFUSING=$refusing");
    putenv('BUSY=' . fabric_scenario(['status' => 503, 'times' => 1]));
    putenv($n === 4 ? "RELEASE=$release" : 'RELEASE');
    $children[$n] = spool_start_php($code, $ini);
}
foreach ([1, 2, 3] as $n) {
    $r = spool_wait($children[$n]);
    echo "process $n: ", str_replace("\n", ' ', trim($r['out'])), $r['err'], "\n";
}
// The fourth one is still running: its share arrives within a few seconds.
$rows = [];
for ($end = microtime(true) + 20; microtime(true) < $end; usleep(100000)) {
    if (($rows = $info())['async delivered (all processes)'] === '24') {
        break;
    }
}
echo "while the fourth runs: ", $totals($rows), "\n";
touch($release);
$r = spool_wait($children[4]);
echo "process 4: ", str_replace("\n", ' ', trim($r['out'])), $r['err'], "\n";
unlink($release);
$rows = $info();
echo "after all: ", $totals($rows), "; this process's own: {$rows['async delivered']} {$rows['async failed']} {$rows['async retried']}",
    "; updated ", preg_match('/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/', $rows['async totals updated']) ? 'at a time' : $rows['async totals updated'], "\n";
// Readable by others than the owner (it holds no message), as the umask allows.
echo "the file: ", strlen(file_get_contents("$dir/totals")), " bytes, mode 0644 under the umask: ",
    json_encode((fileperms("$dir/totals") & 0777) === (0644 & ~umask())), "\n";

// Messages no one could deliver yet stay in the spool at exit: the tool lists them, the
// totals do not count them.
putenv('CLOSED=' . fabric_base('closed'));
$left = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = new Mirvo(getenv('CLOSED'), null, 'pending-token');
foreach (['/first', '/second', '/third'] as $topic) {
    $client->sendAsync($topic, "body of $topic");
    echo $client->getLastMessageId(), "\n";
}
PHP, $ini);
$ids = explode("\n", trim($left['out']));
echo $left['err'], "spool pending: ", $info()['spool pending'], "\n";
$pending = spool_tool(["--dir=$dir", 'pending']);
$lines = explode("\n", trim($pending['out']));
echo $lines[0], "\n";
// Message id, taken (date and time), bytes, pid, topic; by topic here.
$rows = array_map(fn($row) => preg_split('/\s+/', $row), array_slice($lines, 1, -1));
usort($rows, fn($a, $b) => strcmp(end($a), end($b)));
foreach ($rows as $f) {
    echo in_array($f[0], $ids, true) ? 'an id it gave' : $f[0], ' ', preg_match('/^\d{4}-\d\d-\d\d$/', $f[1]) ? 'taken' : $f[1], " {$f[3]} bytes ",
        (int) $f[4] > 0 ? 'its pid' : $f[4], " {$f[5]}\n";
}
echo end($lines), "; exit {$pending['exit']}", $pending['err'], "\n";
echo "after: ", $totals($info()), "\n";
spool_remove_dir($dir);
?>
--EXPECT--
before any: 0 0 0, updated never
process 1: bool(true) own: 6 2 1
process 2: bool(true) own: 6 2 1
process 3: bool(true) own: 6 2 1
while the fourth runs: 24 8 4
process 4: bool(true) flushed own: 6 2 1
after all: 24 8 4; this process's own: 0 0 0; updated at a time
the file: 48 bytes, mode 0644 under the umask: true
spool pending: 3
MESSAGE ID                            TAKEN                        BYTES      PID  TOPIC
an id it gave taken 14 bytes its pid /first
an id it gave taken 15 bytes its pid /second
an id it gave taken 14 bytes its pid /third
3 pending message(s); exit 0
after: 24 8 4
