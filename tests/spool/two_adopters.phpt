--TEST--
Spool: two processes adopt the files of dead processes at once; every record is delivered by one of them, once; records of another token stay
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
$id = fabric_scenario(['keep_alive' => true]);
$base = rtrim(fabric_topic_url($id), '/');
$want = [];
foreach (range(0, 5) as $f) {
    $frames = [];
    foreach (range(0, 499) as $i) {
        $frames[] = spool_frame($base, "/f$f-$i", "message $f $i", 'cap-token', ['X-Seq' => "$f-$i"]);
        $want[] = "/s/$id/f$f-$i";
    }
    spool_dead_file($dir, $frames);
}
$foreign = spool_dead_file($dir, [spool_frame($base, '/foreign', 'not ours', 'other-token')]);

putenv("SCENARIO=$id");
$adopter = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
$client->sendAsync('/own-' . getmypid(), 'own');
// The dead processes' records arrive as this one's own queue.
fabric_wait(getenv('SCENARIO'), 3002, 60.0);
echo json_encode(['flushed' => Mirvo::flush(30.0)] + Mirvo::asyncStats());
PHP;
$children = [spool_start_php($adopter, ['mirvo.spool_dir' => $dir]), spool_start_php($adopter, ['mirvo.spool_dir' => $dir])];
$results = array_map('spool_wait', $children);
foreach ($results as $r) {
    $s = json_decode($r['out'], true);
    echo "exit {$r['exit']}, flushed ", json_encode($s['flushed'] ?? null), ", failed ", $s['failed'] ?? '?', ", err '{$r['err']}'\n";
}
$delivered = array_sum(array_map(fn($r) => json_decode($r['out'], true)['delivered'] ?? 0, $results));
echo "delivered by both: $delivered\n";

$counts = spool_path_counts($id);
$missing = array_diff($want, array_keys($counts));
$twice = array_filter($counts, fn($n) => $n > 1);
echo count($missing), " missing, ", count($twice), " twice, foreign sent: ", isset($counts["/s/$id/foreign"]) ? 'yes' : 'no', "\n";
// One of the dead processes' records (the adopters' own messages carry no X-Seq).
$request = array_values(array_filter(fabric_requests($id), fn($r) => str_contains($r['path'], '/f3-')))[0];
echo "token sent: ", json_encode(fabric_header_values($request, 'Authorization')), ", X-Seq kept: ",
    count(fabric_header_values($request, 'X-Seq')), "\n";
// What is left: the file that holds the other token's record.
echo "left: ", json_encode(array_map('basename', spool_files($dir)) === [basename($foreign)]), "\n";
spool_remove_dir($dir);
?>
--EXPECT--
exit 0, flushed true, failed 0, err ''
exit 0, flushed true, failed 0, err ''
delivered by both: 3002
0 missing, 0 twice, foreign sent: no
token sent: ["cap-token"], X-Seq kept: 1
left: true
