--TEST--
send: the status, the last response only, and the response-information array (keys, order, types)
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

echo "--- statuses are reported as they come; a redirect is not followed\n";
$answers = [
    [200, ['body' => 'ok']],
    [201, ['body' => '']],
    [204, []],
    [302, ['headers' => [['Location', '/elsewhere']], 'body' => 'moved']],
    [404, ['body' => 'missing']],
    [503, ['body' => 'busy']],
    [599, ['reason' => 'Odd', 'body' => 'odd']],
];
foreach ($answers as [$status, $plan]) {
    $id = fabric_scenario(['status' => $status] + $plan);
    $client = transport_client($id);
    $result = $client->send('/t', 'm');
    $info = $client->getLastResponseInfo();
    printf("%d -> %s body=%s redirect_count=%d requests=%d\n", $status, var_export($result, true),
           var_export($client->getLastResponse(), true), $info['redirect_count'], fabric_count($id));
}

echo "--- each synchronous send replaces the last response\n";
$client = new Mirvo(fabric_base() . '/s');
var_dump($client->getLastResponse(), $client->getLastResponseInfo());
$a = fabric_scenario(['body' => "first\0body"]);
$b = fabric_scenario(['body' => 'second']);
$empty = fabric_scenario(['body' => '']);
$client->send("/$a", 'm');
var_dump(bin2hex($client->getLastResponse()));
$client->send("/$b", 'm');
var_dump($client->getLastResponse());
$copy = $client->getLastResponse();
$copy[0] = 'X';
var_dump($client->getLastResponse());
$client->send("/$empty", 'm');
var_dump($client->getLastResponse(), $client->getLastResponseInfo()['http_code']);
// A send that is refused before any transfer changes nothing.
$client->send("/$b", 'm');
var_dump($client->send("/$b", ''), $client->getLastResponse());

echo "--- the response-information array\n";
$id = fabric_scenario(['status' => 201, 'headers' => [['Content-Type', 'text/plain; charset=utf-8']], 'body' => 'hello']);
$client = transport_client($id);
$client->send('/info', 'twelve bytes');
$info = $client->getLastResponseInfo();
foreach ($info as $key => $value) {
    echo $key, ': ', get_debug_type($value), "\n";
}
$checks = [
    'content_type' => $info['content_type'] === 'text/plain; charset=utf-8',
    'http_code' => $info['http_code'] === 201,
    'url' => $info['url'] === fabric_topic_url($id) . 'info',
    'filetime' => $info['filetime'] === -1,
    'ssl_verify_result' => $info['ssl_verify_result'] === 0,
    'redirect_count' => $info['redirect_count'] === 0,
    'curl_errno' => $info['curl_errno'] === 0,
    'curl_error' => $info['curl_error'] === '',
    'size_upload' => $info['size_upload'] === 12.0,
    'upload_content_length' => $info['upload_content_length'] === 12.0,
    'size_download' => $info['size_download'] === 5.0,
    'download_content_length' => $info['download_content_length'] === 5.0,
    'header_size' => $info['header_size'] === strlen("HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"),
    'request_size' => $info['request_size'] === strlen(transport_only_request($id)['head']) + 12,
    'timings' => $info['namelookup_time'] <= $info['connect_time'] && $info['connect_time'] <= $info['pretransfer_time']
        && $info['pretransfer_time'] <= $info['starttransfer_time'] && $info['starttransfer_time'] <= $info['total_time']
        && $info['total_time'] > 0,
];
foreach ($checks as $name => $ok) {
    if (!$ok) {
        echo "wrong $name: ", var_export($info[$name] ?? null, true), "\n";
    }
}
// The array is a copy: changing it leaves the client's.
$info['http_code'] = 0;
var_dump($client->getLastResponseInfo()['http_code']);

echo "--- without a Content-Type, and a status that is a failure of the transport\n";
$id = fabric_scenario(['no_content_type' => true, 'body' => 'x']);
$client = transport_client($id);
$client->send('/t', 'm');
var_dump(array_key_first($client->getLastResponseInfo()), count($client->getLastResponseInfo()));
$client = new Mirvo(fabric_base('closed'));
var_dump($client->send('/t', 'm'), $client->getLastResponse());
$info = $client->getLastResponseInfo();
var_dump(array_key_first($info), $info['http_code'], count($info), $info['url'], $info['size_upload'], $info['curl_errno']);
?>
--EXPECTF--
--- statuses are reported as they come; a redirect is not followed
200 -> 200 body='ok' redirect_count=0 requests=1
201 -> 201 body='' redirect_count=0 requests=1
204 -> 204 body='' redirect_count=0 requests=1
302 -> 302 body='moved' redirect_count=0 requests=1
404 -> 404 body='missing' redirect_count=0 requests=1
503 -> 503 body='busy' redirect_count=0 requests=1
599 -> 599 body='odd' redirect_count=0 requests=1
--- each synchronous send replaces the last response
NULL
bool(false)
string(20) "666972737400626f6479"
string(6) "second"
string(6) "second"
string(0) ""
int(200)
bool(false)
string(6) "second"
--- the response-information array
content_type: string
http_code: int
url: string
header_size: int
request_size: int
filetime: int
ssl_verify_result: int
redirect_count: int
total_time: float
namelookup_time: float
connect_time: float
pretransfer_time: float
size_upload: float
size_download: float
speed_download: float
speed_upload: float
download_content_length: float
upload_content_length: float
starttransfer_time: float
redirect_time: float
curl_errno: int
curl_error: string
int(201)
--- without a Content-Type, and a status that is a failure of the transport
string(9) "http_code"
int(21)
int(0)
string(0) ""
string(9) "http_code"
int(0)
int(21)
string(%d) "https://127.0.0.1:%d/t"
float(0)
int(7)
