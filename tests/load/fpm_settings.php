<?php
// What the module uses in this FPM child: the mirvo.* values as PHP shows them, the rows of
// the information page, a checked send to the fabric (does the CA in force hold the fabric's
// CA?), the time a send to a fabric that answers after 30 s takes (mirvo.timeout), and the
// workers the first sendAsync starts (mirvo.async_workers).
$client = new Mirvo(getenv('MIRVO_LOAD_FABRIC'), 'fabric-token', 'capability-token');
$checked = $client->send('/settings', 'checked');
$info = $client->getLastResponseInfo();
$slow = new Mirvo(getenv('MIRVO_SLOW_FABRIC'), 'fabric-token', 'capability-token');
$slow->__sslchecks = 0; // the time limit on its own, whatever CA is in force
$started = microtime(true);
$slow_status = $slow->send('/slow', 'slow');
$slow_seconds = microtime(true) - $started;
$queued = $client->sendAsync('/settings-async', 'async');
Mirvo::flush(10);
ob_start();
(new ReflectionExtension('mirvo'))->info();
// FPM prints the page as HTML: the first two cells of each row.
preg_match_all('~<tr><td class="e">\s*(.*?)\s*</td><td class="v">\s*(.*?)\s*</td>~', ob_get_clean(), $cells, PREG_SET_ORDER);
$rows = [];
foreach ($cells as [, $name, $value]) {
    $rows[html_entity_decode(strip_tags($name))] = str_replace("\u{a0}", " ", html_entity_decode(strip_tags($value)));
}
$ini = [];
foreach (ini_get_all('mirvo') as $name => $entry) {
    $ini[$name] = $entry['local_value'];
}
header('Content-Type: application/json');
echo json_encode(['pid' => getmypid(), 'ini' => $ini, 'rows' => $rows, 'checked_send' => $checked,
    'ssl_verify_result' => $info['ssl_verify_result'] ?? null, 'slow_status' => $slow_status,
    'slow_seconds' => round($slow_seconds, 2), 'queued' => $queued, 'stats' => Mirvo::asyncStats()]);
