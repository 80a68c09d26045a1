<?php
// One measured process of bench/spool.php (run by it, not by hand):
//   spool_child.php calls URL N     sendAsync × N, prints the mean call time, flushes
//   spool_child.php flush URL N     sendAsync × N, flush, end: until the server has them all
//   spool_child.php exit URL N      sendAsync × N, then end (what exit leaves stays spooled)
//   spool_child.php adopt URL N CONTROL_URL
//                                   one sendAsync, then wait until the fabric has N + 1
//                                   messages under the URL's scenario (the dead one's adopted)
// Topics are /<i>. Prints one JSON line.
[, $mode, $url, $n] = $argv + [null, null, null, null];
$n = (int) $n;
$message = str_repeat('m', 50);
$out = ['mode' => $mode, 'n' => $n, 'refused' => 0];
require __DIR__ . '/machine_speed.inc';
$client = new Mirvo($url, 'ft', 'bench-capability-token');

if ($mode === 'adopt') {
    $client->sendAsync('/adopter', $message);
    $scenario = basename(parse_url($url, PHP_URL_PATH));
    $context = stream_context_create(['http' => ['timeout' => 400]]);
    $reply = file_get_contents("{$argv[4]}/wait/$scenario?n=" . ($n + 1) . '&timeout_ms=300000', false, $context);
    $out['fabric'] = json_decode($reply, true)['count'] ?? null;
    $out['flushed'] = Mirvo::flush(60.0);
    $out['stats'] = Mirvo::asyncStats();
} else {
    $out['machine_us'] = machine_step_us();
    $started = hrtime(true);
    for ($i = 0; $i < $n; $i++) {
        if ($client->sendAsync("/$i", $message) !== 0) {
            $out['refused']++;
        }
    }
    $out['call_us'] = (hrtime(true) - $started) / 1e3 / max($n, 1);
    if ($mode !== 'exit') {
        $out['flushed'] = Mirvo::flush(300.0);
        $out['stats'] = Mirvo::asyncStats();
    }
}
echo json_encode($out), "\n";
