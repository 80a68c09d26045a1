<?php
// The sendAsync call alone, two modules side by side in one run: rounds alternate A, B, B, A,
// … so that a machine shared with other work weighs on both alike. Each run is a process of
// its own (bench/async_child.php, or bench/spool_child.php with the spool on) that times a
// burst of N calls to one nginx TLS server (bench/nginx.sh), then flushes and checks that all
// N were delivered. Each child first times a fixed PHP loop (bench/machine_speed.inc): the
// rounds in which the machine ran at its full speed are summed up apart. Then the instructions per call of each module, counted by callgrind
// inside Mirvo::sendAsync only (a figure the machine's load does not move).
//   php bench/call.php A.so B.so NGINX_PORT CA SPOOL_DIR [rounds] [n]
// (bench/call.sh starts nginx and passes these.)
[, $module_a, $module_b, $port, $ca, $spool] = $argv;
$rounds = (int) ($argv[6] ?? 6);
$n = (int) ($argv[7] ?? 20000);
$base = "https://127.0.0.1:$port";
$serial = 0;
$problems = [];

require __DIR__ . '/bench.inc';

function child(string $module, bool $spooled, int $n, array $prefix = []): array
{
    global $base, $ca, $spool, $serial;
    $command = array_merge($prefix, [PHP_BINARY, '-n', '-d', "extension=$module", '-d', "mirvo.cafile=$ca",
                                     '-d', 'mirvo.async_queue_size=100000']);
    if ($spooled) {
        array_push($command, '-d', "mirvo.spool_dir=$spool");
    }
    array_push($command, __DIR__ . ($spooled ? '/spool_child.php' : '/async_child.php'), 'calls',
               sprintf('%s/c%d', $base, ++$serial), (string) $n);
    return run_child($command);
}

$modules = ['A' => $module_a, 'B' => $module_b];
printf("A = %s\nB = %s\n", $module_a, $module_b);
foreach ([false => 'spool off', true => 'spool on'] as $spooled => $name) {
    $means = ['A' => [], 'B' => []];
    $machine = ['A' => [], 'B' => []];
    for ($r = 0; $r < $rounds; $r++) {
        foreach ($r % 2 ? ['B', 'A'] : ['A', 'B'] as $which) {
            $run = child($modules[$which], (bool) $spooled, $n);
            if ($run['refused'] || !$run['flushed'] || $run['stats']['delivered'] !== $n) {
                $problems[] = "$name, $which: " . json_encode($run);
            }
            if ($spooled && glob("$spool/spool-*.mq")) {
                $problems[] = "$name, $which: a spool file left after a run that delivered everything";
            }
            $means[$which][] = $run['call_us'];
            $machine[$which][] = $run['machine_us'];
        }
    }
    $fastest = min(array_merge($machine['A'], $machine['B']));
    printf("%s, %d calls, mean per call over %d rounds each (alternating):\n", $name, $n, $rounds);
    foreach ($means as $which => $m) {
        printf("    %s  median %.3f us, mean %.3f us  (rounds: %s)\n", $which, median($m), array_sum($m) / count($m),
               fmt($m, '%.3f'));
    }
    printf("    B / A = %.2f\n", median($means['B']) / median($means['A']));
    printf("    the machine, us per step of the fixed loop: A %s; B %s\n", fmt($machine['A'], '%.3f'), fmt($machine['B'], '%.3f'));
    $full = [];
    foreach ($means as $which => $m) {
        $full[$which] = array_values(array_filter($m, fn($i) => $machine[$which][$i] <= 1.1 * $fastest, ARRAY_FILTER_USE_KEY));
    }
    if ($full['A'] && $full['B']) {
        printf("    rounds at full speed (a step within 10%% of the fastest, %.3f us): A median %.3f us of %d, B median %.3f us of %d; B / A = %.2f\n",
               $fastest, median($full['A']), count($full['A']), median($full['B']), count($full['B']),
               median($full['B']) / median($full['A']));
    }
}

// Instructions inside Mirvo::sendAsync (callgrind's toggle), per call, for a burst of 2,000.
$counted = 2000;
echo "instructions per call inside Mirvo::sendAsync (callgrind, $counted calls):\n";
foreach ([false => 'spool off', true => 'spool on'] as $spooled => $name) {
    foreach ($modules as $which => $module) {
        $out = tempnam(sys_get_temp_dir(), 'callgrind');
        child($module, (bool) $spooled, $counted, ['valgrind', '-q', '--log-file=/dev/null', '--tool=callgrind', "--callgrind-out-file=$out",
                                                   '--toggle-collect=zim_Mirvo_sendAsync*']);
        preg_match('/^(?:summary|totals): (\d+)/m', file_get_contents($out), $m);
        unlink($out);
        printf("    %-9s %s  %6d instructions per call\n", $name, $which, (int) ($m[1] ?? 0) / $counted);
    }
}
foreach ($problems as $problem) {
    fwrite(STDERR, "problem: $problem\n");
}
exit($problems ? 1 : 0);
