<?php
// Long-running worker: many synchronous sends from one process, on one client and on fresh
// clients, with the resident memory sampled along the way. Exits non-zero when it grows.
//   php -d extension=mirvo.so long_worker.php <fabric base URL ending in /> <count> <one|fresh>

[$_, $base, $count, $how] = $argv + [null, null, '50000', 'one'];
$count = (int) $count;

function rss_kib(): int
{
    preg_match('/^VmRSS:\s+(\d+)/m', file_get_contents('/proc/self/status'), $m);
    return (int) $m[1];
}

$schema = '{"type":"record","name":"Tick","fields":[{"name":"n","type":"long"},{"name":"who","type":"string"}]}';
$client = new Mirvo($base, 'fabric-token', 'capability-token');
$client->__debug = true;
$samples = [];
$failures = 0;
for ($i = 1; $i <= $count; $i++) {
    if ($how === 'fresh') {
        $client = new Mirvo($base, 'fabric-token', 'capability-token');
        $client->__debug = ($i % 2) === 0;
    }
    $status = ($i % 2)
        ? $client->send('ticks', "tick $i from $how")
        : $client->send('ticks', ['n' => $i, 'who' => $how], $schema, ['X-Seq' => (string) $i]);
    if ($status !== 200 || $client->getLastResponseInfo()['http_code'] !== 200) {
        $failures++;
    }
    if ($i % ($count / 5) === 0) {
        $samples[$i] = rss_kib();
    }
}
$keys = array_keys($samples);
$first = $samples[$keys[0]];
$last = end($samples);
printf("long worker (%s client%s): %d sends, %d failed, RSS KiB %s\n", $how, $how === 'fresh' ? 's' : '',
    $count, $failures, json_encode($samples));
// Flat: less than 2 MiB growth from the first fifth to the end.
exit($failures === 0 && $last - $first < 2048 ? 0 : 1);
