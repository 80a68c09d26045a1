<?php
// Transport speed next to PHP's own ext-curl, against the same local HTTPS fabric in the same
// run (both verify host and chain against the fabric's CA, HTTP/1.1, the same header lines):
//   (a) Mirvo::send of a 50-byte string vs curl_init/curl_exec with a fresh handle each time:
//       milliseconds per message (median of rounds, the two interleaved round by round);
//   (b) Mirvo::sendAsync: microseconds per call as the script sees it, and the time until the
//       fabric has received N messages, vs curl_multi with 50 in flight and a new connection
//       for each (CURLOPT_FRESH_CONNECT, CURLOPT_FORBID_REUSE), as sendAsync has.
// Needs the module built against the fabric's CA and the fabric running (bench/transport.sh):
//   php -d extension=modules/mirvo.so bench/transport.php [sync messages] [async messages] [rounds]
require __DIR__ . '/../tests/fabric.inc';

$sync_messages = (int) ($argv[1] ?? 200);
$async_messages = (int) ($argv[2] ?? 1000);
$rounds = (int) ($argv[3] ?? 5);

foreach (['mirvo', 'curl'] as $extension) {
    if (!extension_loaded($extension)) {
        fwrite(STDERR, "the $extension extension is not loaded\n");
        exit(1);
    }
}
if (!fabric_available()) {
    fwrite(STDERR, "the test fabric does not answer on port " . fabric_port('control') . "\n");
    exit(1);
}

const TOKEN = 'bench-capability-token';
$message = str_repeat('m', 50);
$headers = ['Expect:', 'Authorization: ' . TOKEN, 'X-MV-SCHEMA-VERSION: 1.0.0', 'Content-Type: avro/binary'];

function curl_handle(string $url, string $body, array $headers)
{
    $handle = curl_init($url);
    curl_setopt_array($handle, [
        CURLOPT_HTTPHEADER => $headers,
        CURLOPT_POSTFIELDS => $body,
        CURLOPT_SSL_VERIFYHOST => 2,
        CURLOPT_SSL_VERIFYPEER => true,
        CURLOPT_CAINFO => fabric_ca(),
        CURLOPT_HTTP_VERSION => CURL_HTTP_VERSION_1_1,
        CURLOPT_RETURNTRANSFER => true,
    ]);
    return $handle;
}

function median(array $values): float
{
    sort($values);
    $n = count($values);
    return $n % 2 ? $values[intdiv($n, 2)] : ($values[$n / 2 - 1] + $values[$n / 2]) / 2;
}

function expect_count(string $id, int $n, string $what): void
{
    $got = fabric_wait($id, $n, 120.0);
    if ($got !== $n) {
        fwrite(STDERR, "$what: the fabric has $got requests, expected $n\n");
        exit(1);
    }
}

// Both sides pay the same first-use costs (library loading, CA parsing) before timing.
$warm = fabric_scenario([]);
(new Mirvo(fabric_topic_url($warm), 'ft', TOKEN))->send('/warm', $message);
curl_exec(curl_handle(rtrim(fabric_topic_url($warm), '/') . '/warm', $message, $headers));

echo "(a) synchronous send of a 50-byte string, $sync_messages messages per round, $rounds rounds\n";
$mirvo_ms = $curl_ms = [];
for ($round = 0; $round < $rounds; $round++) {
    $id = fabric_scenario([]);
    $client = new Mirvo(fabric_topic_url($id), 'ft', TOKEN);
    $started = hrtime(true);
    for ($i = 0; $i < $sync_messages; $i++) {
        if ($client->send('/sync', $message) !== 200) {
            fwrite(STDERR, "Mirvo::send did not get 200\n");
            exit(1);
        }
    }
    $mirvo_ms[] = (hrtime(true) - $started) / 1e6 / $sync_messages;
    expect_count($id, $sync_messages, 'send');

    $id = fabric_scenario([]);
    $url = rtrim(fabric_topic_url($id), '/') . '/sync';
    $started = hrtime(true);
    for ($i = 0; $i < $sync_messages; $i++) {
        $handle = curl_handle($url, $message, $headers);
        curl_exec($handle);
        if (curl_getinfo($handle, CURLINFO_RESPONSE_CODE) !== 200) {
            fwrite(STDERR, "ext-curl did not get 200: " . curl_error($handle) . "\n");
            exit(1);
        }
        unset($handle);
    }
    $curl_ms[] = (hrtime(true) - $started) / 1e6 / $sync_messages;
    expect_count($id, $sync_messages, 'curl');
}
$sync_ratio = median($mirvo_ms) / median($curl_ms);
printf("    Mirvo::send          %.3f ms per message (rounds: %s)\n", median($mirvo_ms),
       implode(' ', array_map(fn($v) => sprintf('%.3f', $v), $mirvo_ms)));
printf("    ext-curl, new handle %.3f ms per message (rounds: %s)\n", median($curl_ms),
       implode(' ', array_map(fn($v) => sprintf('%.3f', $v), $curl_ms)));
printf("    ratio send / ext-curl = %.3f (target <= 1.10)\n", $sync_ratio);

echo "(b) $async_messages asynchronous messages per round, $rounds rounds\n";
$call_us = $async_s = $multi_s = $each_us = [];
for ($round = 0; $round < $rounds; $round++) {
    $id = fabric_scenario([]);
    $client = new Mirvo(fabric_topic_url($id), 'ft', TOKEN);
    $started = hrtime(true);
    for ($i = 0; $i < $async_messages; $i++) {
        $call = hrtime(true);
        if ($client->sendAsync('/async', $message) !== 0) {
            fwrite(STDERR, "Mirvo::sendAsync refused message $i\n");
            exit(1);
        }
        $each_us[] = (hrtime(true) - $call) / 1e3;
    }
    $call_us[] = (hrtime(true) - $started) / 1e3 / $async_messages;
    expect_count($id, $async_messages, 'sendAsync');
    $async_s[] = (hrtime(true) - $started) / 1e9;
    // Let this round's workers finish before the next measurement.
    usleep(300000);

    $id = fabric_scenario([]);
    $url = rtrim(fabric_topic_url($id), '/') . '/async';
    $started = hrtime(true);
    $multi = curl_multi_init();
    $queued = $done = 0;
    $add = function () use ($multi, $url, $message, $headers, &$queued) {
        $handle = curl_handle($url, $message, $headers);
        curl_setopt($handle, CURLOPT_FRESH_CONNECT, true);
        curl_setopt($handle, CURLOPT_FORBID_REUSE, true);
        curl_multi_add_handle($multi, $handle);
        $queued++;
    };
    while ($queued < min(50, $async_messages)) {
        $add();
    }
    while ($done < $async_messages) {
        curl_multi_exec($multi, $running);
        while ($info = curl_multi_info_read($multi)) {
            if ($info['result'] !== CURLE_OK) {
                fwrite(STDERR, "curl_multi transfer failed: " . curl_strerror($info['result']) . "\n");
                exit(1);
            }
            curl_multi_remove_handle($multi, $info['handle']);
            $done++;
            if ($queued < $async_messages) {
                $add();
            }
        }
        if ($done < $async_messages) {
            curl_multi_select($multi, 0.05);
        }
    }
    curl_multi_close($multi);
    expect_count($id, $async_messages, 'curl_multi');
    $multi_s[] = (hrtime(true) - $started) / 1e9;
    usleep(300000);
}
$async_ratio = median($async_s) / median($multi_s);
sort($each_us);
printf("    Mirvo::sendAsync     %.1f us per call, mean of a round (rounds: %s; target <= 100)\n", median($call_us),
       implode(' ', array_map(fn($v) => sprintf('%.1f', $v), $call_us)));
printf("                         single calls: median %.1f us, 99th percentile %.1f us, longest %.1f us\n",
       median($each_us), $each_us[(int) (count($each_us) * 0.99)], end($each_us));
printf("    until the fabric has all %d: sendAsync %.3f s, curl_multi (50 in flight) %.3f s\n", $async_messages,
       median($async_s), median($multi_s));
printf("    rounds: sendAsync %s; curl_multi %s\n", implode(' ', array_map(fn($v) => sprintf('%.3f', $v), $async_s)),
       implode(' ', array_map(fn($v) => sprintf('%.3f', $v), $multi_s)));
printf("    ratio sendAsync / curl_multi = %.3f (target <= 1.0)\n", $async_ratio);
