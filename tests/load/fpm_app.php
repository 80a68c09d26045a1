<?php
// One request of the PHP-FPM load check: a synchronous send and K asynchronous sends, each
// message carrying a unique id (the request's id and its index) and a checksum, so that the
// check can find every message at the fabric exactly once.
$fabric = getenv('MIRVO_LOAD_FABRIC');
$k = max(0, min(50, (int) ($_GET['k'] ?? 3)));
$id = bin2hex(random_bytes(10));
$client = new Mirvo($fabric, 'fabric-token', 'capability-token');
$status = $client->send('/sync', "id=$id-s;sum=" . sha1("$id-s"));
// The queued messages may go to another fabric (a slow one, in the process-control bench).
$queue = new Mirvo(getenv('MIRVO_LOAD_ASYNC_FABRIC') ?: $fabric, 'fabric-token', 'capability-token');
$queued = 0;
for ($i = 0; $i < $k; $i++) {
    $queued += $queue->sendAsync('/async', "id=$id-$i;sum=" . sha1("$id-$i")) === 0 ? 1 : 0;
}
if ($status !== 200 || $queued !== $k) {
    http_response_code(502);
    exit("send $status, queued $queued of $k\n");
}
echo "ok\n"; // one length for every answer: ab counts another length as a failure
