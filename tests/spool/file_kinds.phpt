--TEST--
Spool: files are read frame by frame and only if regular: a FIFO, a sparse 64 GiB file, a crafted damaged file and a large one leave php --ri and adoption working in bounded memory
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
$id = fabric_scenario();
$base = rtrim(fabric_topic_url($id), '/');
exec("mkfifo -m 600 " . escapeshellarg("$dir/spool-1-00000001.mq"));
// A hole of 64 GiB after the header.
$sparse = fopen("$dir/spool-2-00000002.mq", 'w');
fwrite($sparse, 'MIRVOSP2');
ftruncate($sparse, 64 << 30);
fclose($sparse);
// A frame magic every 16 bytes, each claiming the rest of the file: a scan that checks every
// candidate in full does quadratic work.
$crafted = fopen("$dir/spool-3-00000003.mq", 'w');
fwrite($crafted, 'MIRVOSP1');
for ($at = 8, $size = 16 << 20; $at < $size;) {
    $chunk = [];
    for ($i = 0; $i < 4096 && $at < $size; $i++, $at += 16) {
        $chunk[] = 'MVRF' . pack('V', $size - $at - 13) . "\0\0\0\0P\0\0\0";
    }
    fwrite($crafted, implode('', $chunk));
}
fclose($crafted);
// 30 MiB of another merchant's messages: nothing this process may take.
$frame = spool_frame($base, '/other', str_repeat('o', 1 << 20), 'someone-else');
spool_dead_file($dir, array_fill(0, 30, $frame));
spool_dead_file($dir, [spool_frame($base, '/mine', 'adopted', 'cap-token')]);

putenv("SCENARIO=$id");
$run = spool_wait(spool_start_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
$peak = fn() => (int) preg_replace('/.*VmHWM:\s+(\d+) kB.*/s', '$1', file_get_contents('/proc/self/status'));
$before = $peak();
ob_start();
(new ReflectionExtension('mirvo'))->info();
$info = ob_get_clean();
preg_match_all('/^spool (files|pending|failed|damaged records) => (\d+)/m', $info, $m);
echo json_encode(array_combine($m[1], $m[2])), "\n";
echo 'peak memory grew ', $peak() - $before < 8192 ? 'less than 8 MiB' : 'by ' . ($peak() - $before) . ' kB', "\n";
var_dump(transport_client(getenv('SCENARIO'))->sendAsync('/own', 'own'));
echo 'adopted delivered: ', fabric_wait(getenv('SCENARIO'), 2, 20.0), "\n";
var_dump(Mirvo::flush(20.0));
PHP, ['mirvo.spool_dir' => $dir]), 60.0);
echo $run['out'], $run['err'], "exit {$run['exit']}\n";
$paths = spool_path_counts($id);
ksort($paths);
echo json_encode($paths), "\n";
echo "files left: ", implode(' ', array_map('basename', glob("$dir/spool-*"))), "\n";
spool_remove_dir($dir);
?>
--EXPECTF--
{"files":"4","pending":"31","failed":"0","damaged records":"2"}
peak memory grew less than 8 MiB
int(0)
adopted delivered: 2
bool(true)
exit 0
{"\/s\/%s\/mine":1,"\/s\/%s\/own":1}
files left: spool-1-00000001.mq spool-3-00000003.mq spool-%d-%s.mq
