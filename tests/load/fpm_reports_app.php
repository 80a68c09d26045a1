<?php
// The app of fpm_reports.py. mode=fail: 30 messages the fabric refuses, with an error
// handler that throws (it must never see the failure lines); mode=queue: a callback and one
// slow message, no wait; mode=later: a callback in a later request of the same child, which
// gets the earlier request's report.
$handled = 0;
set_error_handler(function (int $type, string $message) use (&$handled) {
    $handled++;
    throw new ErrorException($message, 0, $type);
});
switch ($_GET['mode'] ?? '') {
    case 'fail':
        $client = new Mirvo(getenv('BAD_FABRIC'), 'ft', 'fpm-secret-token');
        for ($i = 0; $i < 30; $i++) {
            $client->sendAsync("/f$i", 'm');
        }
        Mirvo::flush(30.0);
        echo "ok $handled";
        break;
    case 'queue':
        Mirvo::onDelivery(function (array $report) {});
        (new Mirvo(getenv('SLOW_FABRIC'), 'ft', 'tok'))->sendAsync('/earlier', 'm');
        echo 'queued';
        break;
    case 'later':
        $seen = [];
        Mirvo::onDelivery(function (array $r) use (&$seen) {
            $seen[] = basename($r['topic']) . ($r['delivered'] ? ' delivered' : ' failed');
        });
        Mirvo::poll(20.0);
        echo json_encode($seen);
        break;
}
