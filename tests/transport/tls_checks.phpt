--TEST--
send/sendAsync: each bit of __sslchecks switches exactly its TLS check, against real certificates
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--INI--
; one attempt: what is checked here is each attempt (and exit does not wait out retries)
mirvo.async_retry=none
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// good: trusted chain, right host; wronghost: trusted chain, other name; selfsigned: right
// names, untrusted chain; badtls: no TLS at all. Bit 1 is the host check, bit 2 the chain.
$listeners = ['good', 'wronghost', 'selfsigned', 'badtls'];
$values = [0, 1, 2, 3, 4, 5, 6, 7, -1, PHP_INT_MAX];
echo str_pad('sslchecks', 20), implode('', array_map(fn($l) => str_pad($l, 16), $listeners)), "\n";
$async_expected = [];
foreach ($values as $value) {
    echo str_pad((string) $value, 20);
    foreach ($listeners as $listener) {
        $id = fabric_scenario([]);
        $client = transport_client($id, $listener);
        $client->__sslchecks = $value;
        $status = $client->send('/t', 'm');
        echo str_pad("$status/" . fabric_count($id), 16);
        if ($listener === 'selfsigned' && $value === 3) {
            $self_signed_verify = $client->getLastResponseInfo()['ssl_verify_result'];
        }
        // The same settings on the asynchronous path: a request arrives exactly when the
        // synchronous one did.
        $async = fabric_scenario([]);
        $client = transport_client($async, $listener);
        $client->__sslchecks = $value;
        $client->sendAsync('/t', 'm');
        $async_expected[$async] = [$status === 200 ? 1 : 0, "$value/$listener"];
    }
    echo "\n";
}
foreach ($async_expected as $id => [$expected, $what]) {
    $got = fabric_wait($id, 1, $expected ? 10.0 : 0.0);
    if ($got !== $expected) {
        echo "async $what: $got requests, expected $expected\n";
    }
}
// Unreached ones had their chance meanwhile; count them again.
usleep(300000);
foreach ($async_expected as $id => [$expected, $what]) {
    if ($expected === 0 && fabric_count($id) !== 0) {
        echo "async $what: a request arrived\n";
    }
}
// X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
var_dump($self_signed_verify);
?>
--EXPECT--
sslchecks           good            wronghost       selfsigned      badtls          
0                   200/1           200/1           200/1           0/0             
1                   200/1           0/0             200/1           0/0             
2                   200/1           200/1           0/0             0/0             
3                   200/1           0/0             0/0             0/0             
4                   200/1           200/1           200/1           0/0             
5                   200/1           0/0             200/1           0/0             
6                   200/1           200/1           0/0             0/0             
7                   200/1           0/0             0/0             0/0             
-1                  200/1           0/0             0/0             0/0             
9223372036854775807 200/1           0/0             0/0             0/0             
int(18)
