--TEST--
send near memory_limit: a small answer is captured while PHP can still allocate it; an answer the limit cannot hold ends the script; a fatal error in a send leaves the kept connection usable
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
if (!getenv('MIRVO_MODULE')) die('skip needs MIRVO_MODULE (tools/test.sh)');
// Valgrind's own allocator takes the place of PHP's, and it would run some fifty children.
if (getenv('MIRVO_TEST_MODE') === 'valgrind') die('skip needs PHP\'s allocator');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

echo "--- 1.5 MiB below memory_limit: less than the allocator's 2 MiB chunk, but room in the chunks it has\n";
// The allocator in use: its chunks (memory_get_usage(true)), or under the tracking allocator
// of sanitizer runs the bytes allocated (memory_get_usage(true) is 0 there).
$child = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$client = transport_client(getenv('SCENARIO'));
$client->__debug = getenv('DEBUG') === '1';
$base = max(memory_get_usage(true), memory_get_usage());
ini_set('memory_limit', (string) ($base + 1536 * 1024));
var_dump($client->send('/t', 'm'), strlen($client->getLastResponse()));
PHP;
foreach (['200-byte answer' => [200, '0'], '200-byte answer, debug trace' => [200, '1'],
          '4 MiB answer' => [4 << 20, '0']] as $name => [$size, $debug]) {
    $id = fabric_scenario(['body_size' => $size]);
    putenv("SCENARIO=$id");
    putenv("DEBUG=$debug");
    $run = transport_run_php($child);
    $error = preg_replace(['/ in \S+ on line \d+/', '/of \d+ bytes/', '/allocate \d+ bytes/'],
        ['', 'of N bytes', 'allocate N bytes'], trim($run['err']));
    printf("%s: exit %d, %s%s\n", $name, $run['exit'], json_encode(trim($run['out'])), $error === '' ? '' : "\n  $error");
}

echo "--- a send that hits memory_limit, then three sends from a shutdown function\n";
// The tracking allocator counts bytes exactly, so a few margins find the allocation the send
// makes before its transfer; the later sends must still get the thread's kept connection.
$child = <<<'PHP'
<?php require getenv('TRANSPORT_INC');
$id = getenv('SCENARIO');
$used = transport_client($id);
$fresh = transport_client($id);
$used->send('/first', 'm');
register_shutdown_function(function () use ($used, $id) {
    ini_set('memory_limit', '-1');
    for ($i = 0, $codes = []; $i < 3; $i++) {
        $codes[] = $used->send("/after$i", 'm');
    }
    echo json_encode($codes), ' ', transport_connection_count($id), "\n";
});
$margin = (int) getenv('MARGIN');
ini_set('memory_limit', '-1'); // the engine's record of changed settings exists from here on
$limit = (string) (memory_get_usage() + $margin);
ini_set('memory_limit', $limit);
$fresh->send('/limit', 'm');
PHP;
putenv('USE_ZEND_ALLOC=0');
putenv('USE_TRACKED_ALLOC=1');
$seen = [];
for ($margin = 0; $margin <= 400; $margin += 8) {
    $id = fabric_scenario(['keep_alive' => true]);
    putenv("SCENARIO=$id");
    putenv("MARGIN=$margin");
    $run = transport_run_php($child, [], 60.0);
    // [200,200,200] and one connection for every request of the script
    $seen[trim($run['out'])][] = $margin;
    $fatal = ($fatal ?? false) || str_contains($run['err'], 'Allowed memory size');
}
foreach ($seen as $out => $margins) {
    printf("%s: %s\n", $out === '[200,200,200] 1' ? 'kept connection reused' : json_encode($out),
        count($margins) === 51 ? 'every margin' : implode(' ', $margins));
}
var_dump($fatal);
?>
--EXPECT--
--- 1.5 MiB below memory_limit: less than the allocator's 2 MiB chunk, but room in the chunks it has
200-byte answer: exit 0, "int(200)\nint(200)"
200-byte answer, debug trace: exit 0, "int(200)\nint(200)"
4 MiB answer: exit 255, ""
  Fatal error: Mirvo::send(): Allowed memory size of N bytes exhausted while capturing the response (tried to allocate N bytes)
--- a send that hits memory_limit, then three sends from a shutdown function
kept connection reused: every margin
bool(true)
