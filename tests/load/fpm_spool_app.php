<?php
// One request of the spool check: ?tag=T&n=N queues N messages /T-0 … /T-(N-1) with sendAsync
// and answers with how many were taken.
$client = new Mirvo(getenv('SPOOL_FABRIC'), null, 'fpm-spool-token');
$taken = 0;
$n = (int) ($_GET['n'] ?? 1);
for ($i = 0; $i < $n; $i++) {
    $taken += $client->sendAsync("/{$_GET['tag']}-$i", "spooled message $i") === 0;
}
echo $taken;
