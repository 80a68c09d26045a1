--TEST--
Test fabric: scenarios, routing and exact recording through tests/fabric.inc
--SKIPIF--
<?php
require __DIR__ . '/../fabric.inc';
if (!extension_loaded('openssl')) die('skip needs the openssl extension for the https wrapper');
if (!fabric_available()) die('skip the test fabric is not running (tools/fabric/start.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../fabric.inc';

function post(string $url, string $body, string $headers = "Content-Type: text/plain\r\n"): array
{
    $ctx = stream_context_create([
        'http' => ['method' => 'POST', 'content' => $body, 'header' => $headers, 'ignore_errors' => true],
        'ssl' => ['cafile' => fabric_ca()],
    ]);
    $reply = file_get_contents($url, false, $ctx);
    return [$http_response_header[0], $reply];
}

// Scripted answer, and the request recorded exactly (NUL bytes, header order, duplicates).
$id = fabric_scenario(['status' => 503, 'reason' => 'Busy', 'body' => "x\0y",
                       'headers' => [['Content-Type', 'text/plain']]]);
[$status, $reply] = post(rtrim(fabric_topic_url($id), '/') . '/orders', "a\0b\0",
                         "Authorization: tok\r\nX-MV-SCHEMA-VERSION: 1.0.0\r\nContent-Type: avro/binary\r\nX-Dup: 1\r\nX-Dup: 2\r\n");
var_dump($status, bin2hex($reply), fabric_count($id));
$request = fabric_requests($id)[0];
var_dump($request['request_line'], bin2hex($request['body']), $request['port'] === fabric_port('good'),
         fabric_header_values($request, 'x-dup'), fabric_header_values($request, 'Authorization'),
         substr($request['head'], -4) === "\r\n\r\n");
$names = array_column($request['headers'], 0);
var_dump(array_search('Authorization', $names) < array_search('X-MV-SCHEMA-VERSION', $names));

// Path binding: the newest binding of a path wins; unrouted requests go to _default.
// Paths are unique per run: tests run in parallel against one fabric.
$path = '/merchant_onboarding_selftest_' . bin2hex(random_bytes(4));
$old = fabric_scenario(['path' => $path, 'status' => 302, 'headers' => [['Location', '/old']], 'body' => '']);
$new = fabric_scenario(['path' => $path, 'status' => 302, 'headers' => [['Location', '/signup']], 'body' => '']);
$ctx = stream_context_create(['http' => ['method' => 'POST', 'content' => 'onboarding_info=%7B%7D',
    'header' => "Content-Type: application/x-www-form-urlencoded\r\n",
    'follow_location' => 0, 'ignore_errors' => true], 'ssl' => ['cafile' => fabric_ca()]]);
file_get_contents(fabric_base() . $path, false, $ctx);
var_dump($http_response_header[0], $http_response_header[1], fabric_count($old), fabric_count($new));
$elsewhere = '/elsewhere_' . bin2hex(random_bytes(4));
post(fabric_base() . $elsewhere, 'z');
var_dump(count(array_filter(fabric_requests('_default'), fn($r) => $r['path'] === $elsewhere)),
         fabric_wait($new, 1, 1.0));

// Streamed pattern bodies.
$big = fabric_scenario(['body_size' => 1000000]);
var_dump(post(fabric_topic_url($big) . 'x', 'm')[1] === fabric_pattern(1000000));

// A finished scenario is still answered and counted; its requests are no longer kept.
$done = fabric_scenario(['status' => 202]);
post(fabric_topic_url($done) . 'a', 'one');
fabric_finish($done);
var_dump(post(fabric_topic_url($done) . 'b', 'two')[0], fabric_count($done));
try {
    fabric_requests($done);
} catch (RuntimeException $e) {
    echo $e->getMessage(), "\n";
}
// The scenarios of a process are finished when it ends, those of a forked child's parent not.
$code = 'require getenv("FABRIC_INC"); $id = fabric_scenario([]); echo $id;'
    . ' if (function_exists("pcntl_fork") && ($pid = pcntl_fork()) === 0) exit(0);'
    . ' if (isset($pid)) pcntl_waitpid($pid, $st); echo " ", count(fabric_requests($id));';
putenv('FABRIC_INC=' . __DIR__ . '/../fabric.inc');
[$child, $in_child] = explode(' ', trim(shell_exec(escapeshellarg(PHP_BINARY) . ' -n -r ' . escapeshellarg($code))));
var_dump($in_child, fabric_control('GET', "/count/$child")['count']);
try {
    fabric_requests($child);
} catch (RuntimeException $e) {
    echo $e->getMessage(), "\n";
}

// Bad scenario keys are refused.
try {
    fabric_scenario(['dealy_ms' => 10]);
} catch (RuntimeException $e) {
    echo $e->getMessage(), "\n";
}
?>
--EXPECTF--
string(17) "HTTP/1.1 503 Busy"
string(6) "780079"
int(1)
string(32) "POST /s/%s/orders HTTP/1.1"
string(8) "61006200"
bool(true)
array(2) {
  [0]=>
  string(1) "1"
  [1]=>
  string(1) "2"
}
array(1) {
  [0]=>
  string(3) "tok"
}
bool(true)
bool(true)
string(18) "HTTP/1.1 302 Found"
string(17) "Location: /signup"
int(0)
int(1)
int(1)
int(1)
bool(true)
string(21) "HTTP/1.1 202 Accepted"
int(2)
fabric: GET /requests/%s answered 404: scenario '%s' is finished: its requests are no longer kept
string(1) "0"
int(0)
fabric: GET /requests/%s answered 404: scenario '%s' is finished: its requests are no longer kept
fabric: POST /scenario answered 400: unknown key(s): dealy_ms
