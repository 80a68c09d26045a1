--TEST--
send/sendAsync: CR, LF or NUL in a header line (caller's or the capability token) → warning naming the header, false, nothing sent
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

$cases = [
    'value CRLF'  => ['cap-token', ['X-Fine' => 'ok', 'X-A' => "v\r\nX-Injected: 1"]],
    'value LF'    => ['cap-token', ['X-A' => "v\nX-Injected: 1"]],
    'value CR'    => ['cap-token', ['X-A' => "v\rX"]],
    'value NUL'   => ['cap-token', ['X-A' => "v\0tail"]],
    'name CRLF'   => ['cap-token', ["X-A\r\nX-Injected" => 'v']],
    'name NUL'    => ['cap-token', ["X-A\0" => 'v']],
    'token CRLF'  => ["tok\r\nX-Injected: 1", []],
    'token NUL'   => ["tok\0en", ['X-A' => 'fine']],
];
foreach ($cases as $name => [$token, $headers]) {
    foreach (['send', 'sendAsync'] as $method) {
        $id = fabric_scenario([]);
        $client = transport_client($id, 'good', $token);
        echo "$name, $method: ";
        var_dump($client->$method('/t', 'm', null, $headers));
        if (fabric_wait($id, 1, $method === 'sendAsync' ? 0.3 : 0.0) !== 0) {
            echo "  a request was sent\n";
        }
    }
}

echo "--- not header lines, so sent: a ready line (integer key) and a non-string value\n";
$id = fabric_scenario([]);
var_dump(transport_client($id)->send('/t', 'm', null, ["X-Ready: 1\r\nX-Injected: 1", 'X-Arr' => ["a\r\nb"]]));
var_dump(count(transport_only_request($id)['headers']));
?>
--EXPECTF--
value CRLF, send: 
Warning: Mirvo::send(): header "X-A" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
value CRLF, sendAsync: 
Warning: Mirvo::sendAsync(): header "X-A" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
value LF, send: 
Warning: Mirvo::send(): header "X-A" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
value LF, sendAsync: 
Warning: Mirvo::sendAsync(): header "X-A" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
value CR, send: 
Warning: Mirvo::send(): header "X-A" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
value CR, sendAsync: 
Warning: Mirvo::sendAsync(): header "X-A" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
value NUL, send: 
Warning: Mirvo::send(): header "X-A" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
value NUL, sendAsync: 
Warning: Mirvo::sendAsync(): header "X-A" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
name CRLF, send: 
Warning: Mirvo::send(): header "X-A\r\nX-Injected" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
name CRLF, sendAsync: 
Warning: Mirvo::sendAsync(): header "X-A\r\nX-Injected" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
name NUL, send: 
Warning: Mirvo::send(): header "X-A\000" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
name NUL, sendAsync: 
Warning: Mirvo::sendAsync(): header "X-A\000" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
token CRLF, send: 
Warning: Mirvo::send(): header "Authorization" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
token CRLF, sendAsync: 
Warning: Mirvo::sendAsync(): header "Authorization" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
token NUL, send: 
Warning: Mirvo::send(): header "Authorization" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
token NUL, sendAsync: 
Warning: Mirvo::sendAsync(): header "Authorization" holds a CR, LF or NUL byte; nothing was sent in %s on line %d
bool(false)
--- not header lines, so sent: a ready line (integer key) and a non-string value
int(200)
int(6)
