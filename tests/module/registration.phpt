--TEST--
Module registration: info table, version, constants, classes and signatures
--EXTENSIONS--
mirvo
--FILE--
<?php
var_dump(phpversion('mirvo'), version_compare(phpversion('mirvo'), '1.0.0', '>'));

ob_start();
(new ReflectionExtension('mirvo'))->info();
echo trim(ob_get_clean()), "\n";

var_dump(MIRVO_FABRIC_PRODUCTION, MIRVO_FABRIC_SANDBOX);
foreach ([MIRVO_FABRIC_PRODUCTION, MIRVO_FABRIC_SANDBOX] as $base) {
    var_dump(str_starts_with($base, 'https://') && str_ends_with($base, '/fabric/'));
}
var_dump(defined('mirvo_fabric_production'), defined('Mirvo_Fabric_Sandbox'));

$e = new MirvoException('x', 7);
var_dump($e instanceof Exception, get_parent_class($e), $e->getCode());
echo json_encode((new ReflectionClass('MirvoException'))->getConstants()), "\n";
try {
    throw $e;
} catch (Exception $caught) {
    var_dump($caught === $e);
}

$class = new ReflectionClass('Mirvo');
var_dump($class->isFinal(), $class->isAbstract(), $class->getInterfaceNames(), $class->getConstants());
echo implode(' ', array_map(fn($m) => $m->getName(), $class->getMethods())), "\n";
foreach ($class->getProperties() as $p) {
    echo $p->getType(), ' $', $p->getName(), ' = ', var_export($p->getDefaultValue(), true), "\n";
}
foreach ($class->getMethods() as $m) {
    $params = array_map(
        fn($p) => ($p->getType() ? $p->getType() . ' ' : '') . '$' . $p->getName()
            . ($p->isOptional() ? ' = ' . $p->getDefaultValueConstantName() . var_export($p->isDefaultValueAvailable() ? $p->getDefaultValue() : null, true) : ''),
        $m->getParameters()
    );
    printf("%s(%s) required=%d%s\n", $m->getName(), implode(', ', $params), $m->getNumberOfRequiredParameters(),
        $m->hasReturnType() ? ': ' . $m->getReturnType() : '');
}
?>
--EXPECTF--
string(5) "1.0.4"
bool(true)
mirvo

Mirvo => enabled
HTTP Engine => curl
version => 1.0.4
libcurl => %d.%d.%d
TLS library => OpenSSL/%s
JSON parser => simdjson %d.%d.%d
MIRVO_FABRIC_PRODUCTION => https://fabric.mirvo.example/fabric/
MIRVO_FABRIC_SANDBOX => https://sandbox.fabric.mirvo.example/fabric/
portal endpoint => https://127.0.0.1:%d/merchant_onboarding
CA bundle => %s/certs/ca.pem (mirvo.cafile)
async workers running => 0
async queued => 0
async in flight => 0
async delivered => 0
async failed => 0
async rejected => 0
async waiting => 0
async retried => 0
async reports dropped => 0
spool => off

Directive => Local Value => Master Value
mirvo.keepalive => 1 => 1
mirvo.async_workers => 2 => 2
mirvo.async_queue_size => 10000 => 10000
mirvo.shutdown_timeout => 30 => 30
mirvo.async_timeout => 10 => 10
mirvo.timeout => 30 => 30
mirvo.connect_timeout => 10 => 10
mirvo.async_retry => all => all
mirvo.async_deadline => 300 => 300
mirvo.async_backoff => 0.1 => 0.1
mirvo.async_backoff_max => 5 => 5
mirvo.async_http2 => 1 => 1
mirvo.schema_cache_size => 64 => 64
mirvo.cafile => %s/certs/ca.pem => %s/certs/ca.pem
mirvo.portal_url => https://127.0.0.1:%d/merchant_onboarding => https://127.0.0.1:%d/merchant_onboarding
mirvo.spool_dir => no value => no value
mirvo.spool_sync => 1000 => 1000
mirvo.spool_max_mb => 1024 => 1024
mirvo.async_report_buffer => 10000 => 10000
mirvo.async_order => none => none
mirvo.async_idempotency_key => 1 => 1
string(36) "https://fabric.mirvo.example/fabric/"
string(44) "https://sandbox.fabric.mirvo.example/fabric/"
bool(true)
bool(true)
bool(false)
bool(false)
bool(true)
string(9) "Exception"
int(7)
{"URL_NOT_SET":1,"NOT_A_RECORD":2,"INVALID_SCHEMA":3}
bool(true)
bool(false)
bool(false)
array(0) {
}
array(1) {
  ["DECODE_LOGICAL_TYPES"]=>
  int(1)
}
__construct send sendAsync flush onDelivery poll asyncStats encode decode getLastResponse getLastResponseInfo getDebugOutput getLastMessageId getOnboardingURL __destruct
bool $__debug = false
int $__sslchecks = 3
?float $__timeout = NULL
__construct(?string $fabric_url = NULL, ?string $fabric_token = NULL, ?string $capability_token = NULL) required=0
send(string $topic, mixed $message, ?string $schema = NULL, array $headers = array (
)) required=2: int|false
sendAsync(string $topic, mixed $message, ?string $schema = NULL, array $headers = array (
)) required=2: int|false
flush(float $timeout = 30.0) required=0: bool
onDelivery(?callable $callback) required=1: void
poll(float $timeout = 0.0) required=0: int
asyncStats() required=0: array
encode(object|array $msg, string $schema) required=2: string|false
decode(string $msg, string $schema, ?string $reader_schema = NULL, int $flags = 0) required=2: stdClass|false
getLastResponse() required=0: ?string
getLastResponseInfo() required=0: array|false
getDebugOutput() required=0: ?string
getLastMessageId() required=0: ?string
getOnboardingURL(string $capability_name, string $agreement_url) required=2: string|false|null
__destruct() required=0
