<?php
// Transport speed next to PHP's own ext-curl, in the same run (both verify host and chain
// against the test CA, HTTP/1.1, the same header lines, the response body kept):
//   (a) Mirvo::send of a 50-byte string against nginx (bench/nginx.sh, never the bottleneck),
//       next to ext-curl reusing one handle (its connection kept alive): milliseconds per
//       message, median of rounds, the variants interleaved round by round; for reference
//       also mirvo.keepalive = Off (a php of its own) and ext-curl with a new handle each time;
//   (b) Mirvo::sendAsync against the local test fabric: microseconds per call as the script
//       sees it, and the time until the fabric has received N messages, vs curl_multi with 50
//       in flight and a new connection for each (CURLOPT_FRESH_CONNECT, CURLOPT_FORBID_REUSE).
// Needs the fabric's CA as mirvo.cafile, the fabric running and nginx on
// MIRVO_BENCH_NGINX_PORT (bench/transport.sh does all three):
//   php -d extension=modules/mirvo.so -d mirvo.cafile=CA bench/transport.php [sync messages] [async messages] [rounds]
require __DIR__ . '/../tests/fabric.inc';

$sync_messages = (int) ($argv[1] ?? 5000);
$async_messages = (int) ($argv[2] ?? 1000);
$rounds = (int) ($argv[3] ?? 5);
// A new TLS connection per message costs 10-20 times more: fewer of those per round.
$fresh_messages = max(20, intdiv($sync_messages, 20));
$nginx_port = (int) (getenv('MIRVO_BENCH_NGINX_PORT') ?: 18590);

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

function fail(string $what): void
{
    fwrite(STDERR, "$what\n");
    exit(1);
}

// Milliseconds per message of $n Mirvo::send calls (the connection already open).
function time_mirvo(Mirvo $client, string $body, int $n): float
{
    $started = hrtime(true);
    for ($i = 0; $i < $n; $i++) {
        if ($client->send('/sync', $body) !== 200) {
            fail('Mirvo::send did not get 200');
        }
    }
    return (hrtime(true) - $started) / 1e6 / $n;
}

// ext-curl: $make() gives the handle for each message (the same one, or a new one).
function time_curl(callable $make, int $n): float
{
    $started = hrtime(true);
    for ($i = 0; $i < $n; $i++) {
        $handle = $make();
        curl_exec($handle);
        if (curl_getinfo($handle, CURLINFO_RESPONSE_CODE) !== 200) {
            fail('ext-curl did not get 200: ' . curl_error($handle));
        }
        unset($handle);
    }
    return (hrtime(true) - $started) / 1e6 / $n;
}

// mirvo.keepalive is read at start-up: a php of its own, timing inside.
function time_mirvo_keepalive_off(string $base, string $body, int $n): float
{
    $code = sprintf('$c = new Mirvo(%s, "ft", %s); $c->send("/warm", %s); $t = hrtime(true);'
        . ' for ($i = 0; $i < %d; $i++) { if ($c->send("/sync", %3$s) !== 200) exit(3); }'
        . ' echo (hrtime(true) - $t) / 1e6 / %4$d;', var_export($base, true), var_export(TOKEN, true),
        var_export($body, true), $n);
    $command = [PHP_BINARY, '-n', '-d', 'extension=' . getenv('MIRVO_MODULE'), '-d', 'mirvo.keepalive=Off',
        '-d', 'mirvo.cafile=' . ini_get('mirvo.cafile'), '-r', $code];
    $out = [];
    exec(implode(' ', array_map('escapeshellarg', $command)), $out, $status);
    if ($status !== 0 || !is_numeric($out[0] ?? '')) {
        fail("the mirvo.keepalive=Off run failed (exit $status)");
    }
    return (float) $out[0];
}

$nginx = "https://127.0.0.1:$nginx_port/fabric/";
echo "(a) synchronous send of a 50-byte string to nginx (127.0.0.1:$nginx_port), $rounds rounds;\n",
     "    $sync_messages messages per round on a kept connection, $fresh_messages with a new one\n";
$client = new Mirvo($nginx, 'ft', TOKEN);
$kept = curl_handle($nginx . 'sync', $message, $headers);
// Both open their connection and pay the first-use costs (CA parsing) before timing.
$client->send('/warm', $message);
curl_exec($kept);
$times = ['send' => [], 'curl_kept' => [], 'send_off' => [], 'curl_fresh' => []];
for ($round = 0; $round < $rounds; $round++) {
    $times['send'][] = time_mirvo($client, $message, $sync_messages);
    $times['curl_kept'][] = time_curl(fn() => $kept, $sync_messages);
    $times['send_off'][] = time_mirvo_keepalive_off($nginx, $message, $fresh_messages);
    $times['curl_fresh'][] = time_curl(fn() => curl_handle($nginx . 'sync', $message, $headers), $fresh_messages);
}
if (curl_getinfo($kept, CURLINFO_NUM_CONNECTS) !== 0) {
    fail('ext-curl opened a new connection on its kept handle');
}
$labels = [
    'send' => 'Mirvo::send', 'curl_kept' => 'ext-curl, one handle',
    'send_off' => 'Mirvo::send, keepalive=Off', 'curl_fresh' => 'ext-curl, new handle',
];
foreach ($labels as $key => $label) {
    printf("    %-27s %.3f ms per message (rounds: %s)\n", $label, median($times[$key]),
           implode(' ', array_map(fn($v) => sprintf('%.3f', $v), $times[$key])));
}
printf("    ratio send / ext-curl, one handle = %.3f (target <= 1.10)\n", median($times['send']) / median($times['curl_kept']));
printf("    for reference: keepalive=Off / ext-curl, new handle = %.3f; keepalive=Off / send = %.1f\n",
       median($times['send_off']) / median($times['curl_fresh']), median($times['send_off']) / median($times['send']));

// Both sides pay the same first-use costs against the fabric before (b).
$warm = fabric_scenario([]);
(new Mirvo(fabric_topic_url($warm), 'ft', TOKEN))->send('/warm', $message);
curl_exec(curl_handle(rtrim(fabric_topic_url($warm), '/') . '/warm', $message, $headers));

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
