<?php
// One measured process of bench/reports.php (run by it, not by hand):
//   reports_child.php MODE URL N TOPICS
// MODE plain: sendAsync × N, then flush; reports: the same with a delivery-report callback,
// Mirvo::poll() after every 1,000 calls and flush at the end (which serves the rest).
// Messages go to TOPICS topics in turn (/t<k>). Prints one JSON line: the mean call time,
// the CPU time of the whole process (every thread) per message, the reports seen.
[, $mode, $url, $n, $topics] = $argv;
$n = (int) $n;
$topics = (int) $topics;
$message = str_repeat('m', 50);
$reports = $delivered = 0;
if ($mode === 'reports') {
    Mirvo::onDelivery(function (array $report) use (&$reports, &$delivered) {
        $reports++;
        $delivered += $report['delivered'];
    });
}
$client = new Mirvo($url, 'ft', 'bench-capability-token');
$refused = 0;
$call_ns = 0;
$cpu = fn() => (fn($u) => $u['ru_utime.tv_sec'] + $u['ru_utime.tv_usec'] / 1e6 + $u['ru_stime.tv_sec'] + $u['ru_stime.tv_usec'] / 1e6)(getrusage());
$cpu_start = $cpu();
$started = hrtime(true);
for ($i = 0; $i < $n; $i++) {
    $t = hrtime(true);
    $refused += $client->sendAsync('/t' . ($i % $topics), $message) !== 0;
    $call_ns += hrtime(true) - $t;
    if ($mode === 'reports' && $i % 1000 === 999) {
        Mirvo::poll();
    }
}
$flushed = Mirvo::flush(300.0);
$seconds = (hrtime(true) - $started) / 1e9;
echo json_encode(['mode' => $mode, 'refused' => $refused, 'flushed' => $flushed, 'call_us' => $call_ns / 1e3 / $n,
    'cpu_us' => ($cpu() - $cpu_start) * 1e6 / $n, 'seconds' => $seconds, 'reports' => $reports,
    'delivered' => $delivered] + Mirvo::asyncStats()), "\n";
