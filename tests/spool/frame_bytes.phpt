--TEST--
Spool: what a sendAsync call writes, read back byte for byte after a SIGKILL: every frame checks out (CRC-32C), whole, in call order, for small frames and large ones, with and without a token and extra headers
--SKIPIF--
<?php
require __DIR__ . '/../spool.inc';
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
?>
--FILE--
<?php
require __DIR__ . '/../spool.inc';

// Bodies around the size up to which a frame is put together in one piece (2 KiB with its
// header and the rest of the message), and well past it.
$cases = [
    ['/two', 'xy', 'frame-token', []],
    ['/one', 'x', null, []],
    ['/small', str_repeat('s', 100), 'frame-token', ['X-Trace' => 'abc']],
];
foreach ([1600, 1700, 1750, 1800, 1850, 1900, 2000, 2100] as $n) {
    $cases[] = ["/edge$n", str_repeat(chr(ord('a') + $n % 26), $n), 'frame-token', []];
}
$cases[] = ['/large', random_bytes(10000), 'frame-token', ['X-Trace' => str_repeat('t', 300)]];
$cases[] = ['/huge', random_bytes(300000), null, []];

$dir = spool_dir();
// A server that takes connections and never answers: every message stays pending on disk.
$stalled = stream_socket_server("tcp://127.0.0.1:0", $errno, $error);
$base = 'https://127.0.0.1:' . parse_url('tcp://' . stream_socket_get_name($stalled, false), PHP_URL_PORT);
putenv("BASE=$base");
$cases_file = tempnam(sys_get_temp_dir(), 'mirvo-frames-');
file_put_contents($cases_file, serialize($cases));
putenv("CASES=$cases_file");
$run = transport_run_php(<<<'PHP'
<?php
$clients = [];
foreach (unserialize(file_get_contents(getenv('CASES'))) as [$topic, $body, $token, $headers]) {
    $client = $clients[$token ?? ''] ??= new Mirvo(getenv('BASE'), 'fabric-token', $token);
    if ($client->sendAsync($topic, $body, null, $headers) !== 0) {
        echo "refused $topic\n";
    }
}
posix_kill(getmypid(), SIGKILL);
PHP, ['mirvo.spool_dir' => $dir, 'mirvo.async_timeout' => 60] + (extension_loaded('posix') ? [] : ['extension' => 'posix']));
fclose($stalled);
unlink($cases_file);
echo $run['out'], 'killed: ', json_encode($run['exit'] !== 0 && $run['err'] === ''), "\n";

$files = spool_files($dir);
echo 'files: ', count($files), "\n";
$bytes = file_get_contents($files[0]);
echo 'magic: ', substr($bytes, 0, 8), "\n";
$at = 8;
$read = [];
while ($at < strlen($bytes)) {
    ['magic' => $magic, 'length' => $length, 'crc' => $crc] = unpack('Vmagic/Vlength/Vcrc', $bytes, $at);
    $state = $bytes[$at + 12];
    $payload = substr($bytes, $at + 21, $length);
    if ($magic !== 0x4652564d || strlen($payload) !== $length || $state !== 'P') {
        echo "bad frame at $at\n";
        break;
    }
    $crc_ok = spool_crc(pack('V', $length) . $payload) === $crc;
    $sizes = unpack('Vurl/Vbase/Vlines/Vauth/Vbody/Vcafile', $payload, 80);
    $p = 104;
    $url = substr($payload, $p, $sizes['url']);
    $lines = substr($payload, $p += $sizes['url'], $sizes['lines']);
    $body = substr($payload, $p += $sizes['lines'], $sizes['body']);
    $cafile = substr($payload, $p += $sizes['body'], $sizes['cafile']);
    $read[] = ['url' => $url, 'lines' => $lines, 'body' => $body, 'crc_ok' => $crc_ok,
               'hash' => substr($payload, 48, 32), 'whole' => $p + $sizes['cafile'] === $length,
               'cafile' => $cafile, 'base' => substr($url, 0, $sizes['base'])];
    $at += 21 + $length;
}
echo 'frames: ', count($read), ' of ', count($cases), ', file ends after the last: ', json_encode($at === strlen($bytes)), "\n";
$no_hash = str_repeat("\0", 32);
foreach ($cases as $i => [$topic, $body, $token, $headers]) {
    $r = $read[$i] ?? null;
    $problems = [];
    if (!$r) {
        $problems[] = 'missing';
    } else {
        if (!$r['crc_ok']) $problems[] = 'checksum';
        if (!$r['whole']) $problems[] = 'length';
        if ($r['url'] !== "$base$topic" || $r['base'] !== $base) $problems[] = 'url';
        if ($r['body'] !== $body) $problems[] = 'body';
        if ($r['cafile'] !== (string) ini_get('mirvo.cafile')) $problems[] = 'cafile';
        if (str_contains($r['lines'], 'Authorization') || str_contains($r['lines'], 'frame-token')) $problems[] = 'token in clear';
        if (($r['hash'] === $no_hash) !== ($token === null)) $problems[] = 'token hash';
        if (!preg_match('/Idempotency-Key: "[0-9a-f-]{36}"\0/', $r['lines'])) $problems[] = 'key';
        foreach ($headers as $name => $value) {
            if (!str_contains($r['lines'], "$name: $value\0")) $problems[] = "header $name";
        }
    }
    printf("%-9s %6d bytes: %s\n", $topic, strlen($body), $problems ? implode(', ', $problems) : 'ok');
}
spool_remove_dir($dir);
?>
--EXPECT--
killed: true
files: 1
magic: MIRVOSP2
frames: 13 of 13, file ends after the last: true
/two           2 bytes: ok
/one           1 bytes: ok
/small       100 bytes: ok
/edge1600   1600 bytes: ok
/edge1700   1700 bytes: ok
/edge1750   1750 bytes: ok
/edge1800   1800 bytes: ok
/edge1850   1850 bytes: ok
/edge1900   1900 bytes: ok
/edge2000   2000 bytes: ok
/edge2100   2100 bytes: ok
/large     10000 bytes: ok
/huge     300000 bytes: ok
