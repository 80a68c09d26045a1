--TEST--
mirvo.cafile and mirvo.portal_url from php.ini: the CA every transfer trusts (a file that cannot be read warns at start-up and fails the TLS checks), the onboarding endpoint
--SKIPIF--
<?php
require __DIR__ . '/../transport.inc';
if (!fabric_available()) die('skip the test fabric is not running');
?>
--FILE--
<?php
require __DIR__ . '/../transport.inc';

// Each case a PHP process of its own: the settings are read once at start-up. The module
// under test is built without a CA of its own (tools/build.sh), so an empty mirvo.cafile
// leaves libcurl's default store, which does not hold the test CA.
$cases = [
    'the fabric CA'         => fabric_ca(),
    'a file that is absent' => sys_get_temp_dir() . '/mirvo-no-such-dir/ca.pem',
    'another CA bundle'     => '/etc/ssl/certs/ca-certificates.crt',
    'empty'                 => '',
];
foreach ($cases as $name => $cafile) {
    $id = fabric_scenario([]);
    $portal = fabric_scenario(['status' => 302, 'headers' => [['Location', 'https://signup.example/ok']], 'body' => '']);
    $portal_url = fabric_topic_url($portal) . 'onboarding';
    $code = '<?php
require getenv("TRANSPORT_INC");
$client = transport_client(' . var_export($id, true) . ');
$sync = $client->send("/t", "m");
$async = $client->sendAsync("/t", "a");
$onboarding = $client->getOnboardingURL("cap", "terms");
ob_start();
(new ReflectionExtension("mirvo"))->info();
$rows = [];
foreach (explode("\n", ob_get_clean()) as $line) {
    [$row, $value] = explode(" => ", $line, 2) + ["", ""];
    $rows[$row] = $value;
}
echo json_encode(["send" => $sync, "async" => $async, "onboarding" => $onboarding, "rows" => $rows]);
';
    // One attempt: a message the TLS checks refuse would otherwise be retried until the exit's
    // bound ends it, half a minute per case.
    $run = transport_run_php($code, ['mirvo.cafile' => $cafile, 'mirvo.portal_url' => $portal_url,
                                     'mirvo.async_retry' => 'none']);
    $result = json_decode($run['out'], true);
    if (!is_array($result)) {
        echo "$name: no result (exit {$run['exit']}): {$run['out']} {$run['err']}\n";
        continue;
    }
    $trusted = $result['send'] === 200;
    echo "--- $name\n";
    printf("send %s, sendAsync %s, fabric got %d sync + async; onboarding %s, portal got %d\n",
        var_export($result['send'], true), var_export($result['async'], true),
        fabric_wait($id, 2, $trusted ? 10.0 : 0.5), var_export($result['onboarding'], true), fabric_count($portal));
    $row = $result['rows']['CA bundle'];
    printf("CA bundle row: %s\n", $cafile === '' ? $row : str_replace($cafile, '<the setting>', $row));
    printf("portal row is the setting: %s\n", var_export($result['rows']['portal endpoint'] === $portal_url, true));
    $warning = '/^.*mirvo: the CA bundle "' . preg_quote($cafile, '/') . '" cannot be read \(No such file or directory\); TLS checks will fail.*$/m';
    echo "start-up warnings: ", preg_match_all($warning, $run['err']), "\n";
    if (($rest = trim(preg_replace($warning, '', $run['err']))) !== '') {
        echo "stderr: $rest\n";
    }
}
?>
--EXPECTF--
--- the fabric CA
send 200, sendAsync 0, fabric got 2 sync + async; onboarding 'https://signup.example/ok', portal got 1
CA bundle row: <the setting> (mirvo.cafile)
portal row is the setting: true
start-up warnings: 0
--- a file that is absent
send 0, sendAsync 0, fabric got 0 sync + async; onboarding false, portal got 0
CA bundle row: <the setting> (mirvo.cafile), cannot be read: TLS checks fail
portal row is the setting: true
start-up warnings: 1
--- another CA bundle
send 0, sendAsync 0, fabric got 0 sync + async; onboarding false, portal got 0
CA bundle row: <the setting> (mirvo.cafile)
portal row is the setting: true
start-up warnings: 0
--- empty
send 0, sendAsync 0, fabric got 0 sync + async; onboarding false, portal got 0
CA bundle row: libcurl's default (%s)
portal row is the setting: true
start-up warnings: 0
