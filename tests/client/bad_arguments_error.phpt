--TEST--
Bad arguments: the engine's TypeError / ArgumentCountError, nothing stored, nothing leaked
--EXTENSIONS--
mirvo
--FILE--
<?php
$cases = [
    'array url'       => fn() => new Mirvo([]),
    'four args'       => fn() => new Mirvo('a', 'b', 'c', 'd'),
    'object token'    => fn() => new Mirvo('a', new stdClass),
    'accessor arg'    => fn() => (new Mirvo)->getLastResponse(1),
    'info arg'        => fn() => (new Mirvo)->getLastResponseInfo('x'),
    'debug arg'       => fn() => (new Mirvo)->getDebugOutput([]),
    'destruct arg'    => fn() => (new Mirvo('https://x.invalid'))->__destruct(1),
    'send no args'    => fn() => (new Mirvo)->send(),
    'send array topic'=> fn() => (new Mirvo)->send([], 'm'),
    'send bad headers'=> fn() => (new Mirvo)->send('t', 'm', null, 'h'),
    'encode string'   => fn() => (new Mirvo)->encode('x', '{}'),
    'decode object'   => fn() => (new Mirvo)->decode(new stdClass, '{}'),
    'onboarding one'  => fn() => (new Mirvo)->getOnboardingURL('cap'),
    'onboarding arr'  => fn() => (new Mirvo)->getOnboardingURL('cap', []),
    'debug type'      => function () { $m = new Mirvo; $m->__debug = []; },
    'sslchecks type'  => function () { $m = new Mirvo; $m->__sslchecks = 'lots'; },
];
foreach ($cases as $name => $case) {
    try {
        $case();
        echo "$name: no error\n";
    } catch (TypeError $e) {
        echo "$name: ", get_class($e), ": ", $e->getMessage(), "\n";
    }
}
// Values the engine coerces are stored converted.
$m = new Mirvo;
$m->__sslchecks = '2';
$m->__debug = 1;
var_dump($m->__sslchecks, $m->__debug);
?>
--EXPECT--
array url: TypeError: Mirvo::__construct(): Argument #1 ($fabric_url) must be of type ?string, array given
four args: ArgumentCountError: Mirvo::__construct() expects at most 3 arguments, 4 given
object token: TypeError: Mirvo::__construct(): Argument #2 ($fabric_token) must be of type ?string, stdClass given
accessor arg: ArgumentCountError: Mirvo::getLastResponse() expects exactly 0 arguments, 1 given
info arg: ArgumentCountError: Mirvo::getLastResponseInfo() expects exactly 0 arguments, 1 given
debug arg: ArgumentCountError: Mirvo::getDebugOutput() expects exactly 0 arguments, 1 given
destruct arg: ArgumentCountError: Mirvo::__destruct() expects exactly 0 arguments, 1 given
send no args: ArgumentCountError: Mirvo::send() expects at least 2 arguments, 0 given
send array topic: TypeError: Mirvo::send(): Argument #1 ($topic) must be of type string, array given
send bad headers: TypeError: Mirvo::send(): Argument #4 ($headers) must be of type array, string given
encode string: TypeError: Mirvo::encode(): Argument #1 ($msg) must be of type object|array, string given
decode object: TypeError: Mirvo::decode(): Argument #1 ($msg) must be of type string, stdClass given
onboarding one: ArgumentCountError: Mirvo::getOnboardingURL() expects exactly 2 arguments, 1 given
onboarding arr: TypeError: Mirvo::getOnboardingURL(): Argument #2 ($agreement_url) must be of type string, array given
debug type: TypeError: Cannot assign array to property Mirvo::$__debug of type bool
sslchecks type: TypeError: Cannot assign string to property Mirvo::$__sslchecks of type int
int(2)
bool(true)
