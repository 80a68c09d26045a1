<?php
// How long proc_open() and pcntl_fork() are held while sendAsync transfers are in flight: ten
// messages to a test-fabric scenario that answers after 3 s, then each call timed, five
// times per module; modules side by side in one run (e.g. the one built before the pool).
//   php bench/async_fork.php MODULE [MODULE ...]   (MIRVO_FABRIC_PORT_BASE: a running test fabric)
// Each module runs in a child php of its own; ini settings may follow a module as
// MODULE,name=value,name=value.
require __DIR__ . '/../tests/fabric.inc';

if (getenv('ASYNC_FORK_CHILD')) {
    $client = new Mirvo(fabric_topic_url(getenv('SCENARIO')), 'ft', 'cap');
    $times = ['proc_open' => [], 'pcntl_fork' => [], 'proc_open, none in flight' => [],
              'pcntl_fork, none in flight' => []];
    for ($round = 0; $round < 5; $round++) {
        foreach (array_keys($times) as $name) {
            $call = strtok($name, ',');
            $id = fabric_scenario(['delay_ms' => 3000]);
            $client = new Mirvo(fabric_topic_url($id), 'ft', 'cap');
            $in_flight = $call === $name ? 10 : 0;
            for ($i = 0; $i < $in_flight; $i++) {
                $client->sendAsync("/f$i", 'in flight');
            }
            fabric_wait($id, $in_flight); // all sent, their answers 3 s away
            $started = hrtime(true);
            if ($call === 'proc_open') {
                $process = proc_open(['/bin/true'], [], $pipes);
                $times[$name][] = (hrtime(true) - $started) / 1e6;
                proc_close($process);
            } else {
                $pid = pcntl_fork();
                if ($pid === 0) {
                    pcntl_exec('/bin/true'); // no shutdown of its own
                }
                $times[$name][] = (hrtime(true) - $started) / 1e6;
                pcntl_waitpid($pid, $status);
            }
            // The module built before the pool has no flush(): the fabric's count stands in.
            if ($in_flight) {
                usleep(max(0, 3500000 - (int) ((hrtime(true) - $started) / 1000)));
            }
        }
    }
    echo json_encode($times), "\n";
    exit(0);
}

function median(array $values): float
{
    sort($values);
    $n = count($values);
    return $n % 2 ? $values[intdiv($n, 2)] : ($values[$n / 2 - 1] + $values[$n / 2]) / 2;
}

foreach (array_slice($argv, 1) as $spec) {
    $parts = explode(',', $spec);
    $module = array_shift($parts);
    $command = [PHP_BINARY, '-n', '-d', "extension=$module", '-d', 'mirvo.cafile=' . fabric_ca()];
    foreach ($parts as $setting) {
        array_push($command, '-d', $setting);
    }
    $command[] = __FILE__;
    $env = getenv() + ['ASYNC_FORK_CHILD' => '1', 'SCENARIO' => 'unused'];
    $process = proc_open($command, [1 => ['pipe', 'w']], $pipes, null, $env);
    $out = stream_get_contents($pipes[1]);
    proc_close($process);
    $times = json_decode(trim($out), true);
    if (!$times) {
        fwrite(STDERR, "child failed for $spec: $out\n");
        exit(1);
    }
    echo "$spec\n";
    foreach ($times as $call => $ms) {
        printf("    %-26s held %8.2f ms (median; runs: %s)\n", $call, median($ms),
            implode(' ', array_map(fn($v) => sprintf('%.2f', $v), $ms)));
    }
}
