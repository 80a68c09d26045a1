--TEST--
Spool: a torn or corrupted record is skipped and counted, never sent; the records after it are still delivered
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

// Ten records; the damage hits record 4 (or the last one). Offsets are within that frame.
$cases = [
    'a flipped byte in the body' => fn(string $frame) => substr_replace($frame, chr(ord($frame[-3]) ^ 0x20), -3, 1),
    'a flipped byte in the length' => fn(string $frame) => substr_replace($frame, chr(ord($frame[5]) ^ 0x01), 5, 1),
    'a flipped byte in the checksum' => fn(string $frame) => substr_replace($frame, chr(ord($frame[9]) ^ 0x80), 9, 1),
    'a torn last record' => null,
];
foreach ($cases as $name => $damage) {
    $dir = spool_dir();
    $id = fabric_scenario(['keep_alive' => true]);
    $base = rtrim(fabric_topic_url($id), '/');
    $frames = [];
    foreach (range(0, 9) as $i) {
        $frames[] = spool_frame($base, "/r$i", str_repeat("record $i ", 20), 'cap-token');
    }
    $lost = $damage ? 4 : 9;
    $frames[$lost] = $damage ? $damage($frames[4]) : substr($frames[9], 0, 40);
    spool_dead_file($dir, $frames);

    $info = spool_wait(spool_start_php('<?php $e = new ReflectionExtension("mirvo"); $e->info();',
        ['mirvo.spool_dir' => $dir]));
    preg_match_all('/^spool (pending|damaged records) => (\d+)/m', $info['out'], $m);
    putenv("SCENARIO=$id");
    $run = transport_run_php(<<<'PHP'
<?php require getenv('TRANSPORT_INC');
transport_client(getenv('SCENARIO'))->sendAsync('/own', 'own');
fabric_wait(getenv('SCENARIO'), 10, 10.0);
Mirvo::flush(10.0);
PHP, ['mirvo.spool_dir' => $dir]);
    $paths = array_keys(spool_path_counts($id));
    $sent = array_values(array_filter(range(0, 9), fn($i) => in_array("/s/$id/r$i", $paths, true)));
    printf("%s: info %s; delivered %s; exit %d %s; files left %d\n", $name,
        json_encode(array_combine($m[1], $m[2])), implode(',', $sent), $run['exit'], $run['err'],
        count(spool_files($dir)));
    spool_remove_dir($dir);
}
?>
--EXPECT--
a flipped byte in the body: info {"pending":"9","damaged records":"1"}; delivered 0,1,2,3,5,6,7,8,9; exit 0 ; files left 0
a flipped byte in the length: info {"pending":"9","damaged records":"1"}; delivered 0,1,2,3,5,6,7,8,9; exit 0 ; files left 0
a flipped byte in the checksum: info {"pending":"9","damaged records":"1"}; delivered 0,1,2,3,5,6,7,8,9; exit 0 ; files left 0
a torn last record: info {"pending":"9","damaged records":"1"}; delivered 0,1,2,3,4,5,6,7,8; exit 0 ; files left 0
