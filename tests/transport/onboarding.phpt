--TEST--
getOnboardingURL: the form body byte for byte, the redirect target (absolute or relative), NULL without one, false when the transfer fails
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// The test command points mirvo.portal_url at the good listener's /merchant_onboarding; this file alone
// binds that path, so its cases run one after the other.
function portal(array $plan): string
{
    return fabric_scenario(['path' => '/merchant_onboarding'] + $plan);
}

$client = new Mirvo(fabric_base() . '/unused', 'ft', 'cap-secret');

echo "--- the request\n";
$bodies = ['abc', 'a/b c', '', 'é', 'q"uo\\te', "tab\t~*"];
foreach ($bodies as $name) {
    $id = portal(['status' => 302, 'headers' => [['Location', 'https://signup.example/x']], 'body' => '']);
    $client->getOnboardingURL($name, 'https://agreement.example/terms');
    echo transport_only_request($id)['body'], "\n";
}
$request = transport_only_request($id);
echo $request['request_line'], "\n";
echo implode("\n", array_map(fn($h) => "$h[0]: $h[1]", array_slice($request['headers'], 1))), "\n";

echo "--- the answer\n";
$port = fabric_port();
$answers = [
    '302 absolute'        => ['status' => 302, 'headers' => [['Location', 'https://signup.example/merchant?cap=abc']], 'body' => ''],
    '302 relative'        => ['status' => 302, 'headers' => [['Location', '/signup?step=1']], 'body' => ''],
    '303 relative, no /'  => ['status' => 303, 'headers' => [['Location', 'signup']], 'body' => 'see other'],
    '307 scheme-relative' => ['status' => 307, 'headers' => [['Location', '//other.example/p']], 'body' => ''],
    '302 no Location'     => ['status' => 302, 'body' => ''],
    '200 with a body'     => ['status' => 200, 'body' => 'THIS BODY GOES NOWHERE'],
    '404'                 => ['status' => 404, 'headers' => [['Location', '/ignored']], 'body' => 'no'],
    'connection dropped'  => ['drop' => true],
    'connection reset'    => ['drop_reset' => true],
    'reset mid-body'      => ['status' => 302, 'headers' => [['Location', '/late']], 'body' => str_repeat('x', 4000), 'reset_after_bytes' => 10],
];
foreach ($answers as $name => $plan) {
    portal($plan);
    $target = $client->getOnboardingURL('cap', 'terms');
    $info = $client->getLastResponseInfo();
    printf("%-19s %s (status %d, curl %d%s)\n", $name, str_replace((string) $port, 'PORT', var_export($target, true)),
           $info['http_code'], $info['curl_errno'], $info['curl_error'] === '' ? '' : ": $info[curl_error]");
}

// Bad input sends nothing and leaves the client as it was.
echo "--- bad input; the client's state is neither used nor changed\n";
$client = new Mirvo(fabric_base() . '/unused', 'ft', 'cap-secret');
$id = portal(['status' => 302, 'headers' => [['Location', '/x']], 'body' => '']);
var_dump($client->getOnboardingURL("\xff\xfe", 'terms'));
try {
    $client->getOnboardingURL('only one');
} catch (ArgumentCountError $e) {
    echo $e->getMessage(), "\n";
}
var_dump(fabric_count($id), $client->getLastResponse(), $client->getLastResponseInfo(), $client->getDebugOutput());
var_dump((new Mirvo())->getOnboardingURL('cap', 'terms'));
?>
--EXPECTF--
--- the request
onboarding_info=%7B%22target_capability_name%22%3A%22abc%22%2C%22is_registered%22%3Afalse%7D
onboarding_info=%7B%22target_capability_name%22%3A%22a%5C%2Fb+c%22%2C%22is_registered%22%3Afalse%7D
onboarding_info=%7B%22target_capability_name%22%3A%22%22%2C%22is_registered%22%3Afalse%7D
onboarding_info=%7B%22target_capability_name%22%3A%22%5Cu00e9%22%2C%22is_registered%22%3Afalse%7D
onboarding_info=%7B%22target_capability_name%22%3A%22q%5C%22uo%5C%5Cte%22%2C%22is_registered%22%3Afalse%7D
onboarding_info=%7B%22target_capability_name%22%3A%22tab%5Ct%7E%2A%22%2C%22is_registered%22%3Afalse%7D
POST /merchant_onboarding HTTP/1.1
Accept: */*
Content-Length: %d
Content-Type: application/x-www-form-urlencoded
--- the answer
302 absolute        'https://signup.example/merchant?cap=abc' (status 302, curl 0)
302 relative        'https://127.0.0.1:PORT/signup?step=1' (status 302, curl 0)
303 relative, no /  'https://127.0.0.1:PORT/signup' (status 303, curl 0)
307 scheme-relative 'https://other.example/p' (status 307, curl 0)
302 no Location     NULL (status 302, curl 0)
200 with a body     NULL (status 200, curl 0)
404                 NULL (status 404, curl 0)
connection dropped  false (status 0, curl 52: Empty reply from server)
connection reset    false (status 0, curl %d: %s)
reset mid-body      false (status 302, curl %d: %s)
--- bad input; the client's state is neither used nor changed

Warning: Mirvo::getOnboardingURL(): the capability name is not valid UTF-8; nothing was sent in %s on line %d
bool(false)
Mirvo::getOnboardingURL() expects exactly 2 arguments, 1 given
int(0)
NULL
bool(false)
NULL
string(%d) "https://127.0.0.1:%d/x"
