<?php
// The settings a request of the threaded-server check runs with: a checked send (does the CA
// in force hold the fabric's?), a sendAsync, and the information page's CA and queue-size rows.
$client = new Mirvo($_SERVER['MIRVO_PROBE_FABRIC'], 'fabric-token', 'capability-token');
$send = $client->send('/probe', 'probe');
$queued = $client->sendAsync('/probe-async', 'probe');
ob_start();
(new ReflectionExtension('mirvo'))->info();
preg_match_all('~<tr><td class="e">\s*(.*?)\s*</td><td class="v">\s*(.*?)\s*</td>~', ob_get_clean(), $cells, PREG_SET_ORDER);
$rows = [];
foreach ($cells as [, $name, $value]) {
    $rows[html_entity_decode(strip_tags($name))] = str_replace("\u{a0}", " ", html_entity_decode(strip_tags($value)));
}
header('Content-Type: application/json');
echo json_encode(['send' => $send, 'queued' => $queued, 'ca_row' => $rows['CA bundle'] ?? null,
    'queue_row' => $rows['mirvo.async_queue_size'] ?? null]);
