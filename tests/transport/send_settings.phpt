--TEST--
send/sendAsync: __debug and __sslchecks read at every send; odd values, references, unset() and __get
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// wronghost passes only without the host check (bit 1); selfsigned only without the chain check (bit 2).
function checks(Mirvo $template): string
{
    $result = [];
    foreach (['wronghost', 'selfsigned'] as $listener) {
        $id = fabric_scenario([]);
        $client = transport_client($id, $listener);
        $client->__sslchecks = $template->__sslchecks;
        $result[] = $listener . '=' . $client->send('/t', 'm');
    }
    return implode(' ', $result) . ' (' . var_export($template->__sslchecks, true) . ')';
}

echo "--- values the typed properties take, and what they mean\n";
$client = new Mirvo();
foreach (['2', 1.0, true, false, ' 1', '3'] as $value) {
    $client->__sslchecks = $value;
    echo checks($client), "\n";
}
foreach (['abc', null, [], 1.5] as $value) {
    try {
        $client->__sslchecks = $value;
        echo 'accepted ', var_export($value, true), ' as ', var_export($client->__sslchecks, true), "\n";
    } catch (TypeError $e) {
        echo $e->getMessage(), "\n";
    }
}

echo "--- __debug: truthy assignments switch the trace on, at the next send\n";
$id = fabric_scenario([]);
$client = transport_client($id);
foreach ([1, '0', 'yes', 0.0] as $value) {
    $client->__debug = $value;
    $client->send('/t', 'm');
    echo var_export($value, true), ' -> ', isset($client->getLastResponseInfo()['headers_sent']) ? 'trace' : 'no trace', "\n";
}

echo "--- a reference to a property is read through\n";
$client = transport_client(fabric_scenario([]), 'selfsigned');
$checks = &$client->__sslchecks;
$checks = 1;
var_dump($client->send('/t', 'm'));
$checks = 3;
var_dump($client->send('/t', 'm'));

echo "--- unset(): the read throws, nothing is sent\n";
$id = fabric_scenario([]);
foreach (['__debug', '__sslchecks'] as $property) {
    foreach (['send', 'sendAsync'] as $method) {
        $client = transport_client($id);
        unset($client->$property);
        try {
            var_dump($client->$method('/t', 'm'));
        } catch (Error $e) {
            echo "$method: ", $e->getMessage(), "\n";
        }
    }
}
var_dump(fabric_wait($id, 1, 0.3));

echo "--- a subclass whose __get stands in for an unset property\n";
class Lenient extends Mirvo
{
    public $answer;
    public function __get($name)
    {
        return $this->answer;
    }
}
$id = fabric_scenario([]);
$client = new Lenient(fabric_topic_url($id, 'wronghost'));
unset($client->__sslchecks);
foreach ([2, '2', null] as $answer) {
    $client->answer = $answer;
    try {
        var_dump($client->send('/t', 'm'));
    } catch (TypeError $e) {
        echo $e->getMessage(), "\n";
    }
}
var_dump(fabric_count($id));
?>
--EXPECTF--
--- values the typed properties take, and what they mean
wronghost=200 selfsigned=0 (2)
wronghost=0 selfsigned=200 (1)
wronghost=0 selfsigned=200 (1)
wronghost=200 selfsigned=200 (0)
wronghost=0 selfsigned=200 (1)
wronghost=0 selfsigned=0 (3)
Cannot assign string to property Mirvo::$__sslchecks of type int
Cannot assign null to property Mirvo::$__sslchecks of type int
Cannot assign array to property Mirvo::$__sslchecks of type int

Deprecated: Implicit conversion from float 1.5 to int loses precision in %s on line %d
accepted 1.5 as 1
--- __debug: truthy assignments switch the trace on, at the next send
1 -> trace
'0' -> no trace
'yes' -> trace
0.0 -> no trace
--- a reference to a property is read through
int(200)
int(0)
--- unset(): the read throws, nothing is sent
send: Typed property Mirvo::$__debug must not be accessed before initialization
sendAsync: Typed property Mirvo::$__debug must not be accessed before initialization
send: Typed property Mirvo::$__sslchecks must not be accessed before initialization
sendAsync: Typed property Mirvo::$__sslchecks must not be accessed before initialization
int(0)
--- a subclass whose __get stands in for an unset property
int(200)
int(200)
%r(Cannot assign null to property Mirvo::\$__sslchecks of type int|Value of type null returned from Mirvo::__get\(\) must be compatible with unset property Mirvo::\$__sslchecks of type int)%r
int(2)
