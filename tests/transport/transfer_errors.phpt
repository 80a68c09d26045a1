--TEST--
A failed transfer says why: getLastResponseInfo() ends with libcurl's curl_errno and curl_error (the keys before unchanged), and a debug trace ends with the same line
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

$keys = ['http_code', 'url', 'header_size', 'request_size', 'filetime', 'ssl_verify_result', 'redirect_count',
         'total_time', 'namelookup_time', 'connect_time', 'pretransfer_time', 'size_upload', 'size_download',
         'speed_download', 'speed_upload', 'download_content_length', 'upload_content_length',
         'starttransfer_time', 'redirect_time'];
// The limit leaves seconds for the handshake of a busy machine; the answer comes well after it.
$slow = fabric_scenario(['delay_ms' => 12000]);
$cases = [
    // label => [fabric URL, __sslchecks, __timeout]
    'delivered'               => [fabric_topic_url(fabric_scenario([])), 3, null],
    'refused port'            => [fabric_base('closed'), 3, null],
    // A label longer than 63 bytes: the resolver refuses the name without asking any server.
    'unknown host'            => ['https://' . str_repeat('a', 64) . '.invalid', 3, null],
    'untrusted certificate'   => [fabric_base('selfsigned'), 3, null],
    'wrong host name'         => [fabric_base('wronghost'), 3, null],
    'broken handshake'        => [fabric_base('badtls'), 0, null],
    'stalls past the limit'   => [fabric_topic_url($slow), 3, 3.0],
];
foreach ($cases as $label => [$url, $checks, $timeout]) {
    foreach ([false, true] as $debug) {
        $client = new Mirvo($url, 'ft', 'tok');
        $client->__sslchecks = $checks;
        $client->__timeout = $timeout;
        $client->__debug = $debug;
        $status = $client->send('/t', 'm');
        $info = $client->getLastResponseInfo();
        $names = array_keys($info);
        $expected = $debug ? [...$keys, 'headers_recv', 'headers_sent'] : $keys;
        $trace = (string) $client->getDebugOutput();
        $last = substr($trace, strrpos(rtrim($trace, "\n"), "\n") ?: 0);
        if (!$debug) {
            printf("%-22s status %d, curl_errno %d, curl_error %s, ssl_verify_result %d\n", $label, $status,
                   $info['curl_errno'], var_export($info['curl_error'], true), $info['ssl_verify_result']);
        }
        printf("  debug %-3s keys %s", $debug ? 'on' : 'off',
               array_slice($names, -2) === ['curl_errno', 'curl_error'] && array_values(array_diff(array_slice($names, 0, -2), ['content_type'])) === $expected
               ? 'as before, then curl_errno and curl_error' : json_encode($names));
        if ($debug) {
            echo ', trace ', $info['curl_errno'] === 0 ? (str_contains($trace, 'curl error') ? 'names an error!' : 'without an error line')
                : (trim($last) === "* curl error $info[curl_errno]: $info[curl_error]" ? 'ends with that error' : "ends with " . json_encode($last));
        }
        echo "\n";
    }
}
var_dump(fabric_count($slow));
?>
--EXPECTF--
delivered              status 200, curl_errno 0, curl_error '', ssl_verify_result 0
  debug off keys as before, then curl_errno and curl_error
  debug on  keys as before, then curl_errno and curl_error, trace without an error line
refused port           status 0, curl_errno 7, curl_error 'Failed to connect to 127.0.0.1 port %d after %d ms: Couldn\'t connect to server', ssl_verify_result 0
  debug off keys as before, then curl_errno and curl_error
  debug on  keys as before, then curl_errno and curl_error, trace ends with that error
unknown host           status 0, curl_errno 6, curl_error 'Could not resolve host: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid', ssl_verify_result 0
  debug off keys as before, then curl_errno and curl_error
  debug on  keys as before, then curl_errno and curl_error, trace ends with that error
untrusted certificate  status 0, curl_errno 60, curl_error 'SSL certificate problem: self-signed certificate', ssl_verify_result 18
  debug off keys as before, then curl_errno and curl_error
  debug on  keys as before, then curl_errno and curl_error, trace ends with that error
wrong host name        status 0, curl_errno 60, curl_error 'SSL: no alternative certificate subject name matches target host name \'127.0.0.1\'', ssl_verify_result %d
  debug off keys as before, then curl_errno and curl_error
  debug on  keys as before, then curl_errno and curl_error, trace ends with that error
broken handshake       status 0, curl_errno 35, curl_error '%s', ssl_verify_result %d
  debug off keys as before, then curl_errno and curl_error
  debug on  keys as before, then curl_errno and curl_error, trace ends with that error
stalls past the limit  status 0, curl_errno 28, curl_error 'Operation timed out after %d milliseconds with 0 bytes received', ssl_verify_result 0
  debug off keys as before, then curl_errno and curl_error
  debug on  keys as before, then curl_errno and curl_error, trace ends with that error
int(2)
