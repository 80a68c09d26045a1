<?php
// Delivery reports and order per topic, side by side in one run against one nginx TLS server
// on 127.0.0.1 (bench/nginx.sh): 100,000 sendAsync without a callback, and with a report per
// message served by Mirvo::poll(); then mirvo.async_order = topic to one topic and to 100
// topics against the default. Each run is a process of its own (bench/reports_child.php).
//   php bench/reports.php MODULE NGINX_PORT CA [rounds] [n]
[, $module, $port, $ca] = $argv;
$rounds = (int) ($argv[4] ?? 3);
$n = (int) ($argv[5] ?? 100000);
require __DIR__ . '/bench.inc';

function reports_child(string $mode, int $topics, array $ini = []): array
{
    global $module, $port, $ca, $n;
    $command = [PHP_BINARY, '-n', '-d', "extension=$module", '-d', "mirvo.cafile=$ca",
                '-d', 'mirvo.async_queue_size=' . $n, '-d', 'mirvo.async_report_buffer=' . $n];
    foreach ($ini as $setting) {
        array_push($command, '-d', $setting);
    }
    array_push($command, __DIR__ . '/reports_child.php', $mode, "https://127.0.0.1:$port", (string) $n, (string) $topics);
    $run = run_child($command);
    if ($run['refused'] || !$run['flushed'] || $run['delivered'] !== $n && $mode === 'reports' || $run['failed']) {
        fwrite(STDERR, "run failed: " . json_encode($run) . "\n");
        exit(1);
    }
    return $run;
}

function row(string $name, array $runs, ?array $reference = null): void
{
    $call = median(array_column($runs, 'call_us'));
    $cpu = median(array_column($runs, 'cpu_us'));
    $rate = median(array_map(fn($r) => $r['n_total'] / $r['seconds'], $runs));
    printf("    %-34s call %.2f us (%s)  CPU %.2f us/message (%s)  %7.0f messages/s%s\n", $name, $call,
        fmt(array_column($runs, 'call_us'), '%.2f'), $cpu, fmt(array_column($runs, 'cpu_us'), '%.2f'), $rate,
        $reference ? sprintf("  = %.2fx call, %.2fx CPU, %.2fx rate", $call / median(array_column($reference, 'call_us')),
            $cpu / median(array_column($reference, 'cpu_us')),
            $rate / median(array_map(fn($r) => $r['n_total'] / $r['seconds'], $reference))) : '');
}

echo "(1) $n sendAsync, then flush: without a callback, and with a report per message via poll(); $rounds rounds, interleaved\n";
$plain = $reports = [];
for ($r = 0; $r < $rounds; $r++) {
    $plain[] = reports_child('plain', 1) + ['n_total' => $n];
    $reports[] = reports_child('reports', 1) + ['n_total' => $n];
}
row('no callback', $plain);
row('onDelivery + poll(), one report each', $reports, $plain);
printf("    reports seen: %s of %d each\n", implode(' ', array_column($reports, 'reports')), $n);

$order = array_slice($argv, 6);
if (in_array('order', $order, true)) {
    echo "(2) mirvo.async_order = topic against the default: one topic, 100 topics; $rounds rounds, interleaved\n";
    foreach ([1, 100] as $topics) {
        $default = $ordered = [];
        for ($r = 0; $r < $rounds; $r++) {
            $default[] = reports_child('plain', $topics) + ['n_total' => $n];
            $ordered[] = reports_child('plain', $topics, ['mirvo.async_order=topic']) + ['n_total' => $n];
        }
        row("$topics topic(s), default", $default);
        row("$topics topic(s), async_order = topic", $ordered, $default);
    }
}
