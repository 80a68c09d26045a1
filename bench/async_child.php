<?php
// One measured process of bench/async.php (run by it, not by hand):
//   async_child.php calls URL N           sendAsync × N, prints the mean call time, flushes
//   async_child.php exit URL N            sendAsync × N, then ends: the module drains at exit
//   async_child.php multi URL N CA [IN_FLIGHT [h2]]
//                                         ext-curl's curl_multi, 50 (or IN_FLIGHT) in flight,
//                                         connections reused; h2: HTTP/2 multiplexed over at
//                                         most 2 connections (128 streams each)
// Topics are /<i>, so the server's access log shows every message once. Prints one JSON line.
[, $mode, $url, $n] = $argv + [null, null, null, null];
$n = (int) $n;
$message = str_repeat('m', 50);
$out = ['mode' => $mode, 'n' => $n, 'refused' => 0];
require __DIR__ . '/machine_speed.inc';

if ($mode === 'calls' || $mode === 'exit') {
    $client = new Mirvo($url, 'ft', 'bench-capability-token');
    $out['machine_us'] = machine_step_us();
    $started = hrtime(true);
    for ($i = 0; $i < $n; $i++) {
        if ($client->sendAsync("/$i", $message) !== 0) {
            $out['refused']++;
        }
    }
    $out['call_us'] = (hrtime(true) - $started) / 1e3 / max($n, 1);
    if ($mode === 'calls') {
        $out['flushed'] = Mirvo::flush(120.0);
        $out['stats'] = Mirvo::asyncStats();
    }
} elseif ($mode === 'multi') {
    $headers = ['Expect:', 'Authorization: bench-capability-token', 'X-MV-SCHEMA-VERSION: 1.0.0',
                'Content-Type: avro/binary'];
    $in_flight = (int) ($argv[5] ?? 50);
    $h2 = ($argv[6] ?? '') === 'h2';
    $multi = curl_multi_init();
    if ($h2) {
        curl_multi_setopt($multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt($multi, CURLMOPT_MAX_HOST_CONNECTIONS, 2);
        curl_multi_setopt($multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 128);
    }
    $free = [];
    $queued = $done = 0;
    $add = function () use ($multi, $url, $message, $headers, $argv, $h2, &$queued, &$free) {
        $handle = array_pop($free) ?? curl_init();
        curl_setopt_array($handle, [
            CURLOPT_URL => $url . '/' . $queued,
            CURLOPT_HTTPHEADER => $headers,
            CURLOPT_POSTFIELDS => $message,
            CURLOPT_SSL_VERIFYHOST => 2,
            CURLOPT_SSL_VERIFYPEER => true,
            CURLOPT_CAINFO => $argv[4],
            CURLOPT_HTTP_VERSION => $h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1,
            CURLOPT_PIPEWAIT => $h2,
            CURLOPT_RETURNTRANSFER => true,
        ]);
        curl_multi_add_handle($multi, $handle);
        $queued++;
    };
    while ($queued < min($in_flight, $n)) {
        $add();
    }
    while ($done < $n) {
        curl_multi_exec($multi, $running);
        while ($info = curl_multi_info_read($multi)) {
            if ($info['result'] !== CURLE_OK) {
                $out['refused']++;
            }
            curl_multi_remove_handle($multi, $info['handle']);
            $free[] = $info['handle'];
            $done++;
            if ($queued < $n) {
                $add();
            }
        }
        if ($done < $n) {
            curl_multi_select($multi, 0.05);
        }
    }
    curl_multi_close($multi);
}
echo json_encode($out), "\n";
