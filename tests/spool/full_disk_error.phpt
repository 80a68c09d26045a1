--TEST--
Spool: on a full file system sendAsync returns false with a warning for each message it cannot write; what was written stays whole
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
// valgrind, which follows every child, cannot run the setuid mount.
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip mounts a file system: not under valgrind');
if (fileowner(sys_get_temp_dir() . '/.') !== 0 || trim((string) shell_exec('id -u')) !== '0') die('skip mounts a small tmpfs: needs root');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

// A 64 KiB file system of its own.
$dir = sys_get_temp_dir() . '/mirvo-spool-full-' . getmypid() . '-' . bin2hex(random_bytes(3));
mkdir($dir, 0700);
exec('mount -t tmpfs -o size=64k,mode=0700 tmpfs ' . escapeshellarg($dir) . ' 2>&1', $out, $status);
if ($status !== 0) {
    rmdir($dir);
    die('mount failed: ' . implode(' ', $out));
}
try {
    // A fabric that answers slowly, so that every record stays pending on disk.
    $id = fabric_scenario(['delay_ms' => 3000]);
    putenv("SCENARIO=$id");
    $run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
$results = [];
for ($i = 0; $i < 200; $i++) {
    $results[] = $client->sendAsync("/m$i", str_repeat('x', 1000));
}
$taken = count(array_filter($results, fn($r) => $r === 0));
$first_false = array_search(false, $results, true);
// Taken messages come first, refused ones after: nothing in between was half-written.
echo json_encode(['taken' => $taken, 'first_false' => $first_false, 'rest_false' => count(array_filter(array_slice($results, $first_false), fn($r) => $r === false))]
    + Mirvo::asyncStats()), "\n";
$e = new ReflectionExtension('mirvo');
ob_start();
$e->info();
preg_match_all('/^spool (pending|damaged records) => (\d+)/m', ob_get_clean(), $m);
echo json_encode(array_combine($m[1], $m[2])), "\n";
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_timeout' => 1]);
    $r = json_decode(strtok($run['out'], "\n"), true);
    $info = json_decode(strtok("\n"), true);
    $warnings = substr_count($run['err'], 'Warning: Mirvo::sendAsync(): the spool cannot take the message (No space left on device); nothing was sent');
    echo "some taken: ", json_encode($r['taken'] > 10), ", then only false: ", json_encode($r['first_false'] === $r['taken'] && $r['rest_false'] === 200 - $r['taken']), "\n";
    echo "one warning per refusal: ", json_encode($warnings === 200 - $r['taken']), ", counted rejected: ", json_encode($r['rejected'] === 200 - $r['taken']), "\n";
    echo "on disk: pending = taken: ", json_encode((int) $info['pending'] === $r['taken']), ", damaged ", $info['damaged records'], "\n";
    echo "other stderr: '", trim(preg_replace('/^.*the spool cannot take the message.*$\n?/m', '', $run['err'])), "'\n";
} finally {
    exec('umount ' . escapeshellarg($dir));
    rmdir($dir);
}
?>
--EXPECT--
some taken: true, then only false: true
one warning per refusal: true, counted rejected: true
on disk: pending = taken: true, damaged 0
other stderr: ''
