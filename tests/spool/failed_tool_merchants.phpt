--TEST--
Spool: bin/mirvo-failed sends each message only with its own merchant's token, reads failed.mq frame by frame, and two runs at once send nothing twice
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
$base = fabric_base();
// Two merchants' messages, two without a token, and two larger than the tool's memory limit
// together.
$frames = [
    spool_failed_frame(spool_frame($base, '/a', 'order of A', 'token-of-A'), 0xa),
    spool_failed_frame(spool_frame($base, '/b', 'order of B', 'token-of-B'), 0xb),
    spool_failed_frame(spool_frame($base, '/t1', 'tokenless one', null), 0x71),
    spool_failed_frame(spool_frame($base, '/t2', 'tokenless two', null), 0x72),
    spool_failed_frame(spool_frame($base, '/big1', str_repeat('x', 9 << 20), 'token-of-A'), 0xb1),
    spool_failed_frame(spool_frame($base, '/big2', str_repeat('y', 9 << 20), 'token-of-A'), 0xb2),
];
file_put_contents("$dir/failed.mq", 'MIRVOFL1' . implode('', $frames));
unset($frames);
foreach (['A', 'B'] as $merchant) {
    file_put_contents("$dir/token-$merchant", "token-of-$merchant\n");
}
$small = ['memory_limit' => '16M'];
$tool = fn(array $args, array $ini = []) => spool_tool(['--dir=' . $dir, ...$args], [], $ini);

$list = $tool(['list'], $small);
echo "list under 16M (exit {$list['exit']}): ", preg_replace('/^(\S+)  .*?  +(\d+) .*?(\/\w+) .*$/m', '$1 $3 $2', $list['out']), $list['err'];
$show = $tool(['show', '00000000000000b1'], ['memory_limit' => '32M']);
echo "show big1 (exit {$show['exit']}): ", substr_count($show['out'], "\n"), " lines\n";
$r = $tool(['remove', '00000000000000b1', '00000000000000b2'], $small);
echo "remove the big ones (exit {$r['exit']}):\n", $r['out'];

$scenario = fabric_scenario();
$url = '--url=' . rtrim(fabric_topic_url($scenario), '/');
$runs = [
    ['retry', '0000000000000072', $url, "--token-file=$dir/token-B", '--force-token'],
    ['retry', 'all', $url, "--token-file=$dir/token-B"],
    ['retry', 'all', $url, "--token-file=$dir/token-A"],
];
foreach ($runs as $args) {
    $r = $tool($args);
    echo '--- ', implode(' ', array_slice($args, 0, 2)), ' ', basename(end($args)), " (exit {$r['exit']})\n",
        preg_replace('/fingerprint [0-9a-f]{16}/', 'fingerprint …', $r['out']), $r['err'];
}
foreach (fabric_requests($scenario) as $request) {
    echo basename($request['path']), ' ', strlen($request['body']) > 64 ? strlen($request['body']) . ' bytes' : $request['body'], ' Authorization ', json_encode(fabric_header_values($request, 'Authorization')), "\n";
}
echo $tool(['list'])['out'];

// Two runs at once over messages a slow fabric takes: each message arrives once.
$slow = fabric_scenario(['delay_ms' => 300]);
$frames = [];
for ($i = 1; $i <= 4; $i++) {
    $frames[] = spool_failed_frame(spool_frame($base, "/m$i", "message $i", 'token-of-A'), $i);
}
file_put_contents("$dir/failed.mq", 'MIRVOFL1' . implode('', $frames));
$args = ['--dir=' . $dir, 'retry', 'all', '--url=' . rtrim(fabric_topic_url($slow), '/'), "--token-file=$dir/token-A"];
$first = spool_tool_start($args);
$second = spool_tool_start($args);
$results = [spool_tool_end($first), spool_tool_end($second)];
$delivered = array_sum(array_map(fn($r) => substr_count($r['out'], ' delivered: HTTP 200'), $results));
$paths = array_count_values(array_map(fn($r) => basename($r['path']), fabric_requests($slow)));
ksort($paths);
echo "two runs: exits ", $results[0]['exit'], ' ', $results[1]['exit'], ", delivered $delivered, at the fabric ", json_encode($paths), "\n";
spool_remove_dir($dir);
?>
--EXPECT--
list under 16M (exit 0): ID                LAST ATTEMPT                 BYTES  TRY  TOPIC                           REASON
000000000000000a /a 10
000000000000000b /b 10
0000000000000071 /t1 13
0000000000000072 /t2 13
00000000000000b1 /big1 9437184
00000000000000b2 /big2 9437184
6 failed message(s)
show big1 (exit 0): 15 lines
remove the big ones (exit 0):
00000000000000b1 removed
00000000000000b2 removed
--- retry 0000000000000072 --force-token (exit 0)
0000000000000072 delivered: HTTP 200
--- retry all token-B (exit 1)
000000000000000b delivered: HTTP 200
0000000000000071 delivered: HTTP 200
1 skipped: recorded with a token whose file was not given
  000000000000000a  /a  token fingerprint …
--- retry all token-A (exit 0)
000000000000000a delivered: HTTP 200
t2 tokenless two Authorization ["token-of-B"]
b order of B Authorization ["token-of-B"]
t1 tokenless one Authorization []
a order of A Authorization ["token-of-A"]
ID                LAST ATTEMPT                 BYTES  TRY  TOPIC                           REASON
0 failed message(s)
two runs: exits 0 0, delivered 4, at the fabric {"m1":1,"m2":1,"m3":1,"m4":1}
