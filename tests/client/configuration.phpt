--TEST--
Client configuration as the fabric sees it: trailing slashes, repeated construction, clones
--SKIPIF--
<?php
require __DIR__ . '/../fabric.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../fabric.inc';

function seen(string $id): string
{
    $lines = [];
    foreach (fabric_requests($id) as $r) {
        $auth = array_values(array_filter($r['headers'], fn($h) => $h[0] === 'Authorization'));
        $lines[] = substr($r['path'], strlen("/s/$id")) . ' auth=' . ($auth ? $auth[0][1] : '-');
    }
    return implode(', ', $lines);
}

echo "--- trailing slashes of the fabric URL are removed, the topic is appended as it stands\n";
$id = fabric_scenario();
$base = rtrim(fabric_topic_url($id), '/');
foreach (['', '/', '//', '///'] as $slashes) {
    (new Mirvo($base . $slashes))->send('/t', 'm');
}
(new Mirvo($base . '/'))->send('x', 'm');
echo seen($id), "\n";

echo "--- a second constructor call replaces the URL, keeps the tokens it is not given\n";
$a = fabric_scenario();
$b = fabric_scenario();
$client = new Mirvo(fabric_topic_url($a), 'fabric-token', 'cap-1');
$client->send('/first', 'm');
$client->__construct(fabric_topic_url($b), '', null);
$client->send('/second', 'm');
$client->__construct('', null, 'cap-2');
$client->send('/third', 'm');
echo "a: ", seen($a), "\nb: ", seen($b), "\n";

echo "--- a clone sends where its source sends, with its own captures\n";
$c = fabric_scenario(['body' => 'answer']);
$source = new Mirvo(fabric_topic_url($c), null, 'cap-clone');
$source->send('/source', 'm');
$copy = clone $source;
var_dump($copy->getLastResponse(), $copy->getLastResponseInfo());
var_dump($copy->send('/copy', 'm'), $copy->getLastResponse());
$source->__destruct();
var_dump($copy->send('/after-source-destructed', 'm'));
echo seen($c), "\n";
?>
--EXPECT--
--- trailing slashes of the fabric URL are removed, the topic is appended as it stands
/t auth=-, /t auth=-, /t auth=-, /t auth=-, x auth=-
--- a second constructor call replaces the URL, keeps the tokens it is not given
a: /first auth=cap-1
b: /second auth=cap-1, /third auth=cap-2
--- a clone sends where its source sends, with its own captures
NULL
bool(false)
int(200)
string(6) "answer"
int(200)
/source auth=cap-clone, /copy auth=cap-clone, /after-source-destructed auth=cap-clone
