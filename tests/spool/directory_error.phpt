--TEST--
Spool: a directory that is missing, not a directory, writable by others or another user's is refused with one warning at the first sendAsync, which works without a spool
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

$root = spool_dir();
$cases = [
    'missing' => fn() => "$root/missing",
    'a file' => function () use ($root) { touch("$root/file"); return "$root/file"; },
    'world-writable' => function () use ($root) { mkdir("$root/open"); chmod("$root/open", 0777); return "$root/open"; },
    'group-writable' => function () use ($root) { mkdir("$root/group"); chmod("$root/group", 0770); return "$root/group"; },
];
if (fileowner($root) === 0) {
    // Checked as the user the scripts run as (a root start-up leaves it to the first request).
    $cases["another user's"] = function () use ($root) { mkdir("$root/other", 0700); chown("$root/other", 65534); return "$root/other"; };
}
foreach ($cases as $name => $make) {
    $dir = $make();
    $id = fabric_scenario();
    putenv("SCENARIO=$id");
    $run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
echo json_encode([$client->sendAsync('/a', 'a'), $client->sendAsync('/b', 'b'), Mirvo::flush(10.0)]), "\n";
// What php --ri says of it, and why.
ob_start();
(new ReflectionExtension('mirvo'))->info();
echo preg_match('/^spool directory => (.*)$/m', ob_get_clean(), $m) ? $m[1] : 'no row';
PHP, ['mirvo.spool_dir' => $dir]);
    $err = trim(str_replace($dir, 'DIR', $run['err']));
    [$out, $row] = explode("\n", $run['out'], 2) + [1 => ''];
    $written = is_dir($dir) ? count(glob("$dir/*")) : 0;
    printf("%s: %s, fabric %d, files %d\n  %s\n  %s\n", $name, $out, fabric_count($id), $written, $err, str_replace($dir, 'DIR', $row));
}
exec('rm -rf ' . escapeshellarg($root));
?>
--EXPECTREGEX--
missing: \[0,0,true\], fabric 2, files 0
  Warning: Mirvo::sendAsync\(\): the spool directory "DIR" does not exist; messages are not spooled in \S+ on line \d+
  DIR \(refused: it does not exist\)
a file: \[0,0,true\], fabric 2, files 0
  Warning: Mirvo::sendAsync\(\): the spool directory "DIR" is not a directory; messages are not spooled in \S+ on line \d+
  DIR \(refused: it is not a directory\)
world-writable: \[0,0,true\], fabric 2, files 0
  Warning: Mirvo::sendAsync\(\): the spool directory "DIR" is writable by other users; messages are not spooled in \S+ on line \d+
  DIR \(refused: it is writable by other users\)
group-writable: \[0,0,true\], fabric 2, files 0
  Warning: Mirvo::sendAsync\(\): the spool directory "DIR" is writable by other users; messages are not spooled in \S+ on line \d+
  DIR \(refused: it is writable by other users\)(
another user's: \[0,0,true\], fabric 2, files 0
  Warning: Mirvo::sendAsync\(\): the spool directory "DIR" belongs to another user; messages are not spooled in \S+ on line \d+
  DIR \(read only: it belongs to another user\))?
