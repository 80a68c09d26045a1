<?php
// A request of bench/fpm_churn.py, in a PHP-FPM child.
// ?tag=T&n=N&life=S: queues N messages /T-0 … /T-(N-1) with sendAsync at a steady pace over S
// seconds and answers "<taken> <pid>".
// ?drain=1&wanted=W&scenario=ID&control=URL: stays (up to 240 s) until W distinct churn
// messages (paths with "/c<digits>-") have reached the fabric's scenario ID and the spool
// directory holds no file of an ended process (so no message is still to be sent again),
// queueing one message of its own every half second so that its process takes part in
// delivery as a busy child does, then flushes and answers "<distinct> <files of ended processes> <flushed>".
$client = new Mirvo(getenv('CHURN_FABRIC'), 'ft', 'bench-token');
if (isset($_GET['drain'])) {
    $wanted = (int) $_GET['wanted'];
    $paths = $_GET['control'] . '/paths/' . $_GET['scenario'];
    $spool = ini_get('mirvo.spool_dir');
    $distinct = $others = 0;
    for ($until = microtime(true) + 240, $i = 0; microtime(true) < $until; $i++) {
        $client->sendAsync("/drain-$i", 'm');
        $distinct = count(preg_grep('~/c\d+-~', array_unique(json_decode(file_get_contents($paths), true))));
        $others = count(array_filter(glob("$spool/spool-*.mq"),
            fn($f) => preg_match('~/spool-(\d+)-~', $f, $m) && !file_exists("/proc/$m[1]")));
        if ($distinct >= $wanted && $others == 0) {
            break;
        }
        usleep(500000);
    }
    echo $distinct, ' ', $others, ' ', var_export(Mirvo::flush(60.0), true);
    return;
}
$started = microtime(true);
$n = (int) $_GET['n'];
$life = (float) $_GET['life'];
$taken = 0;
for ($i = 0; $i < $n; $i++) {
    $taken += $client->sendAsync("/{$_GET['tag']}-$i", 'm') === 0;
    $until = $started + $life * ($i + 1) / $n;
    while (($now = microtime(true)) < $until) {
        usleep((int) (($until - $now) * 1e6));
    }
}
echo $taken, ' ', getmypid();
