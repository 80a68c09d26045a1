--TEST--
A connection kept from a send without TLS checks never carries a send with checks: the checked send fails its handshake, the unchecked one keeps its connection
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// Which check each bad certificate fails, and the __sslchecks values that include it.
$cases = ['wronghost' => [1, 3], 'selfsigned' => [2, 3]];
foreach ($cases as $which => $checked) {
    echo "--- $which\n";
    $id = fabric_scenario(['keep_alive' => true]);
    $client = transport_client($id, $which);
    $client->__sslchecks = 0;
    $client->__debug = true;
    echo "unchecked: ", $client->send('/open', 'opens the connection'), "\n";
    foreach ($checked as $checks) {
        // A new client and the same one: the kept connection is the thread's, not the object's.
        foreach ([transport_client($id, $which), $client] as $sender) {
            $sender->__sslchecks = $checks;
            $sender->__debug = true;
            $status = $sender->send('/checked', 'must not arrive');
            $info = $sender->getLastResponseInfo();
            // A verification result of this send's own: it made a handshake of its own (the trace
            // has no reused connection, only why the transfer failed).
            printf("checks %d: status %d, verify result %s, trace %s\n", $checks, $status,
                   $info['ssl_verify_result'] ? 'an error' : '0', var_export(rtrim($sender->getDebugOutput()), true));
        }
    }
    $client->__sslchecks = 0;
    echo "unchecked again: ", $client->send('/again', 'rides the kept connection'), ", ",
         preg_replace('/#\d+/', '#N', strstr($client->getDebugOutput(), "\n", true)), "\n";
    $requests = fabric_requests($id);
    echo implode(', ', array_map(fn($r) => basename($r['path']), $requests)), "; ",
         transport_connection_count($id), " connection\n";
}

echo "--- checks on, then off, on the good certificate: each kept apart, each reused\n";
$id = fabric_scenario(['keep_alive' => true]);
$client = transport_client($id);
foreach ([3, 0, 3, 0, 1, 2] as $checks) {
    $client->__sslchecks = $checks;
    echo $client->send('/g', "checks $checks"), ' ';
}
$conns = transport_connections($id);
echo "\n", count(array_unique($conns)), " connections; ",
     var_export($conns[0] === $conns[2] && $conns[1] === $conns[3] && $conns[0] !== $conns[1], true), "\n";
?>
--EXPECT--
--- wronghost
unchecked: 200
checks 1: status 0, verify result an error, trace '* curl error 60: SSL: no alternative certificate subject name matches target host name \'127.0.0.1\''
checks 1: status 0, verify result an error, trace '* curl error 60: SSL: no alternative certificate subject name matches target host name \'127.0.0.1\''
checks 3: status 0, verify result an error, trace '* curl error 60: SSL: no alternative certificate subject name matches target host name \'127.0.0.1\''
checks 3: status 0, verify result an error, trace '* curl error 60: SSL: no alternative certificate subject name matches target host name \'127.0.0.1\''
unchecked again: 200, * Re-using existing connection #N with host 127.0.0.1
open, again; 1 connection
--- selfsigned
unchecked: 200
checks 2: status 0, verify result an error, trace '* curl error 60: SSL certificate problem: self-signed certificate'
checks 2: status 0, verify result an error, trace '* curl error 60: SSL certificate problem: self-signed certificate'
checks 3: status 0, verify result an error, trace '* curl error 60: SSL certificate problem: self-signed certificate'
checks 3: status 0, verify result an error, trace '* curl error 60: SSL certificate problem: self-signed certificate'
unchecked again: 200, * Re-using existing connection #N with host 127.0.0.1
open, again; 1 connection
--- checks on, then off, on the good certificate: each kept apart, each reused
200 200 200 200 200 200 
4 connections; true
