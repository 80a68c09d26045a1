<?php
// One request of the threaded-server backlog check: eight asynchronous messages queued behind
// a memory queue that is nearly always full, so that most wait in the spool on disk while the
// other threads of the process queue theirs. The request waits for its own eight reports and
// fails on any other thread's.
$reports = [];
Mirvo::onDelivery(function (array $report) use (&$reports) {
    $reports[] = $report;
});
$client = new Mirvo($_SERVER['MIRVO_LOAD_FABRIC'], 'fabric-token', 'capability-token');
$tag = bin2hex(random_bytes(8));
$mine = [];
for ($i = 0; $i < 8; $i++) {
    if ($client->sendAsync("/backlog", "$tag/$i") !== 0) {
        http_response_code(502);
        exit("sendAsync refused message $i\n");
    }
    $mine[] = $client->getLastMessageId();
}
// How many of the process's messages wait beyond the memory queue of 4, for the check to tell
// that the backlog was in use.
file_put_contents($_SERVER['MIRVO_BACKLOG_NOTES'], Mirvo::asyncStats()['queued'] . "\n", FILE_APPEND | LOCK_EX);
for ($end = microtime(true) + 90; count($reports) < count($mine) && microtime(true) < $end;) {
    Mirvo::poll(1.0);
}
Mirvo::poll(); // another thread's report would be waiting by now
$got = array_column($reports, 'id');
$others = array_values(array_diff($got, $mine));
$missing = array_values(array_diff($mine, $got));
$undelivered = count(array_filter($reports, fn($r) => !$r['delivered']));
if ($others || $missing || count($got) !== count($mine) || $undelivered) {
    http_response_code(500);
    $detail = json_encode(['others' => count($others), 'missing' => count($missing), 'reports' => count($got),
        'undelivered' => $undelivered]);
    error_log("mirvo backlog check: $detail");
    exit("$detail\n");
}
echo "ok\n";
