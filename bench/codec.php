<?php
// Microseconds per record for Mirvo::encode/decode of the OrderPlaced record (schema parsed
// on every call, as the extension does), next to json_encode/json_decode and, when the
// extension is loaded, igbinary of the same array. Median of several repeats. Exits with 1
// when encode or decode is over 4x of json_encode / json_decode.
//   php -d extension=modules/mirvo.so bench/codec.php [iterations] [repeats]

$iterations = (int)($argv[1] ?? 100000);
$repeats = (int)($argv[2] ?? 7);

$schema = json_encode([
    'type' => 'record', 'name' => 'OrderPlaced', 'namespace_abc' => 'com.mirvo.orders',
    'fields' => [
        ['name' => 'order_id', 'type' => 'string'],
        ['name' => 'merchant_id', 'type' => 'string'],
        ['name' => 'amount_cents', 'type' => 'long'],
        ['name' => 'currency', 'type' => 'string'],
        ['name' => 'quantity', 'type' => 'int'],
        ['name' => 'unit_price', 'type' => 'double'],
        ['name' => 'gift', 'type' => 'boolean'],
        ['name' => 'note', 'type' => ['null', 'string']],
        ['name' => 'weight', 'type' => 'float'],
        ['name' => 'created_at', 'type' => 'long'],
    ],
]);
$record = [
    'order_id' => 'ord-123456', 'merchant_id' => 'm-42', 'amount_cents' => 1999, 'currency' => 'EUR',
    'quantity' => 3, 'unit_price' => 6.66, 'gift' => true, 'note' => 'thanks', 'weight' => 1.5,
    'created_at' => 1700000000000,
];
$object = (object)$record;

$mirvo = new Mirvo();
$avro = $mirvo->encode($object, $schema);
$json = json_encode($record);
if ($avro === false || $mirvo->decode($avro, $schema) != $object) {
    fwrite(STDERR, "mirvo does not round-trip the record\n");
    exit(1);
}

$cases = [
    'mirvo encode' => function () use ($mirvo, $object, $schema, $iterations) {
        for ($i = 0; $i < $iterations; $i++) {
            $mirvo->encode($object, $schema);
        }
    },
    'mirvo decode' => function () use ($mirvo, $avro, $schema, $iterations) {
        for ($i = 0; $i < $iterations; $i++) {
            $mirvo->decode($avro, $schema);
        }
    },
    'json_encode' => function () use ($record, $iterations) {
        for ($i = 0; $i < $iterations; $i++) {
            json_encode($record);
        }
    },
    'json_decode' => function () use ($json, $iterations) {
        for ($i = 0; $i < $iterations; $i++) {
            json_decode($json);
        }
    },
];
if (extension_loaded('igbinary')) {
    $igbinary = igbinary_serialize($record);
    $cases['igbinary_serialize'] = function () use ($record, $iterations) {
        for ($i = 0; $i < $iterations; $i++) {
            igbinary_serialize($record);
        }
    };
    $cases['igbinary_unserialize'] = function () use ($igbinary, $iterations) {
        for ($i = 0; $i < $iterations; $i++) {
            igbinary_unserialize($igbinary);
        }
    };
}

// Repeats are interleaved so that a slow patch of the machine hits every case alike, and each
// ratio is taken within a repeat, between cases run moments apart, before its median is taken.
$samples = array_fill_keys(array_keys($cases), []);
for ($r = 0; $r < $repeats; $r++) {
    foreach ($cases as $name => $run) {
        $start = hrtime(true);
        $run();
        $samples[$name][] = (hrtime(true) - $start) / 1e3 / $iterations;
    }
}
function median(array $values): float
{
    sort($values);
    $n = count($values);
    return $n % 2 ? $values[intdiv($n, 2)] : ($values[$n / 2 - 1] + $values[$n / 2]) / 2;
}
function ratio(array $samples, string $of, string $to): float
{
    return median(array_map(fn($a, $b) => $a / $b, $samples[$of], $samples[$to]));
}

printf("PHP %s%s, %d iterations, median of %d repeats; sizes: avro %d B, json %d B%s\n",
    PHP_VERSION, PHP_ZTS ? ' ZTS' : '', $iterations, $repeats, strlen($avro), strlen($json),
    isset($igbinary) ? sprintf(', igbinary %d B', strlen($igbinary)) : '');
foreach ($samples as $name => $values) {
    printf("  %-22s %7.3f us/record\n", $name, median($values));
}
// The target: encode and decode each within 4x of json_encode / json_decode.
$target = 4.0;
$ratios = [
    'encode / json_encode' => ratio($samples, 'mirvo encode', 'json_encode'),
    'decode / json_decode' => ratio($samples, 'mirvo decode', 'json_decode'),
];
foreach ($ratios as $name => $ratio) {
    printf("  %-22s %7.2fx%s\n", $name, $ratio, $ratio > $target ? "  over the target of {$target}x" : '');
}
if (isset($igbinary)) {
    printf("  encode / igbinary_serialize   %7.2fx\n", ratio($samples, 'mirvo encode', 'igbinary_serialize'));
    printf("  decode / igbinary_unserialize %7.2fx\n", ratio($samples, 'mirvo decode', 'igbinary_unserialize'));
}
exit(max($ratios) > $target ? 1 : 0);
