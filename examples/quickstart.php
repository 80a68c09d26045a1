<?php
// A tour of the mirvo extension against a local developer fabric (tools/demo.sh starts one).
// Every message sent here is printed by the fabric as it arrives, in lines marked [fabric].

$fabric = getenv('MIRVO_FABRIC_URL') ?: MIRVO_FABRIC_SANDBOX;
$schemas = getenv('MIRVO_SCHEMAS') ?: __DIR__ . '/schemas';

function step(string $title): void
{
    usleep(450000); // lets the fabric's lines for the previous step come out first (a burst's last one
                    // comes once it has been quiet for 0.3 s: tools/demo.sh)
    echo stream_isatty(STDOUT) ? "\n\033[1m== $title\033[0m\n" : "\n== $title\n";
}

function say(string $text): void
{
    echo '   ', str_replace("\n", "\n   ", $text), "\n";
}

step('The module');
say(sprintf('mirvo %s on PHP %s (%s)', phpversion('mirvo'), PHP_VERSION, PHP_ZTS ? 'thread-safe' : 'non-thread-safe'));
say("built-in fabrics: MIRVO_FABRIC_PRODUCTION = " . MIRVO_FABRIC_PRODUCTION);
say("                  MIRVO_FABRIC_SANDBOX    = " . MIRVO_FABRIC_SANDBOX);
say("this tour talks to the local fabric at $fabric");

// The capability token goes out as the Authorization header of every message.
$client = new Mirvo($fabric, 'fabric-token-123', 'cap-token-0123456789abcdef');

step('A string message, sent synchronously');
$status = $client->send('/greetings', 'Hello, fabric!');
say("send('/greetings', 'Hello, fabric!') returned the HTTP status $status");
say('getLastResponse(): ' . $client->getLastResponse());
$info = $client->getLastResponseInfo();
foreach (['http_code', 'content_type', 'size_upload', 'size_download', 'total_time'] as $key) {
    say(sprintf('getLastResponseInfo()[%-15s] => %s', "'$key'", var_export($info[$key] ?? null, true)));
}

step('An Avro record under a schema, with the debug trace on');
$schema = file_get_contents("$schemas/orders.avsc");
$order = [
    'order_id' => 'ord-123456', 'merchant_id' => 'm-42', 'amount_cents' => 1999, 'currency' => 'EUR',
    'quantity' => 3, 'unit_price' => 6.66, 'gift' => true, 'note' => 'thanks', 'weight' => 1.5,
    'created_at' => 1700000000000,
];
$client->__debug = true;
$status = $client->send('/orders', $order, $schema, ['X-Request-Id' => 'quickstart-1']);
$client->__debug = false;
say("send('/orders', \$order, \$schema, ['X-Request-Id' => ...]) returned $status");
say('the request head as sent (the token is masked in every capture):');
say(rtrim($client->getLastResponseInfo()['headers_sent']));
$trace = $client->getDebugOutput();
say(sprintf('getDebugOutput() holds %d bytes: request head and body, response head and body.', strlen($trace)));

step('encode() and decode(): the same record without the network');
$bytes = $client->encode((object) $order, $schema);
say(sprintf('encode() gave %d bytes: %s', strlen($bytes), bin2hex($bytes)));
$back = $client->decode($bytes, $schema);
say('decode() gave back: ' . json_encode($back));
say('round trip exact: ' . var_export((array) $back == $order || json_encode($back) === json_encode($order), true)
    . ' (the float weight comes back as the nearest single-precision value)');

step('A batch of 100 asynchronous sends');
$started = hrtime(true);
for ($i = 1; $i <= 100; $i++) {
    $client->sendAsync('/audit', "audit event $i of 100");
}
$took = (hrtime(true) - $started) / 1e3;
say(sprintf('100 sendAsync() calls returned in %.0f µs (%.1f µs each): each copies its message into the', $took, $took / 100));
say('delivery queue, which a small pool of worker threads sends on kept-alive connections.');
$flushed = Mirvo::flush(10.0);
say('Mirvo::flush(10.0) returned ' . var_export($flushed, true) . ' once nothing was queued or in flight;');
say('Mirvo::asyncStats(): ' . json_encode(Mirvo::asyncStats()));

step('The onboarding URL for a capability');
$url = $client->getOnboardingURL('payments', 'https://example.com/agreement');
say("getOnboardingURL('payments', ...) returned " . var_export($url, true));

step('Done');
say('The fabric prints its summary as it stops.');
