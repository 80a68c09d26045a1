<?php
// Microseconds per record for Mirvo::encode/decode, the schema text passed on every call, next
// to json_encode/json_decode and, when the extension is loaded, igbinary of the same array,
// for four records: OrderPlaced (flat), one of nested records, one holding an array of 50
// records, one holding maps. "warm" is a schema this thread has parsed before (the cache);
// "cold" a schema text never seen before on every call. Median of several repeats. Then cold
// parses of two large schemas, next to python3-avro when it is installed. Exits with 1 when a
// warm encode or decode is over 1.0x of json_encode / json_decode, a warm decode over 1.0x of
// igbinary_unserialize, a decode through either reader schema over 1.3x of the plain decode, or
// an encode of DateTimeImmutable times and a decimal string (in OrderPlaced, and in a record of
// five fields) over 1.0x of json_encode of the record with int times.
//   php -d extension=modules/mirvo.so bench/codec.php [iterations] [repeats]

$iterations = (int)($argv[1] ?? 100000);
$repeats = (int)($argv[2] ?? 7);

function record(string $name, array $fields, array $extra = []): array
{
    $list = [];
    foreach ($fields as $field => $type) {
        $list[] = ['name' => $field, 'type' => $type];
    }
    return ['type' => 'record', 'name' => $name] + $extra + ['fields' => $list];
}

$order = [
    'schema' => record('OrderPlaced', [
        'order_id' => 'string', 'merchant_id' => 'string', 'amount_cents' => 'long', 'currency' => 'string',
        'quantity' => 'int', 'unit_price' => 'double', 'gift' => 'boolean', 'note' => ['null', 'string'],
        'weight' => 'float', 'created_at' => 'long',
    ], ['namespace_abc' => 'com.mirvo.orders']),
    'record' => [
        'order_id' => 'ord-123456', 'merchant_id' => 'm-42', 'amount_cents' => 1999, 'currency' => 'EUR',
        'quantity' => 3, 'unit_price' => 6.66, 'gift' => true, 'note' => 'thanks', 'weight' => 1.5,
        'created_at' => 1700000000000,
    ],
];
$address = record('Address', ['street' => 'string', 'city' => 'string', 'zip' => 'string', 'country' => 'string']);
$address_data = ['street' => '1 Main St', 'city' => 'Springfield', 'zip' => '12345', 'country' => 'US'];
$nested = [
    'schema' => record('Shipment', [
        'id' => 'string',
        'customer' => record('Customer', ['name' => 'string', 'email' => 'string', 'address' => $address]),
        'ship_to' => 'Address',
        'totals' => record('Totals', ['net' => 'long', 'tax' => 'long', 'currency' => 'string']),
        'carrier' => ['null', record('Carrier', ['code' => 'string', 'service' => 'string'])],
    ]),
    'record' => [
        'id' => 'shp-1', 'customer' => ['name' => 'Ada', 'email' => 'ada@example.com', 'address' => $address_data],
        'ship_to' => $address_data, 'totals' => ['net' => 1999, 'tax' => 380, 'currency' => 'EUR'],
        'carrier' => ['code' => 'UPS', 'service' => 'express'],
    ],
];
$lines = [];
for ($i = 0; $i < 50; $i++) {
    $lines[] = ['sku' => "sku-$i", 'quantity' => $i % 7 + 1, 'price' => 1.25 * $i, 'gift' => $i % 3 === 0];
}
$array50 = [
    'schema' => record('Basket', [
        'basket_id' => 'string',
        'lines' => ['type' => 'array', 'items' => record('Line', [
            'sku' => 'string', 'quantity' => 'int', 'price' => 'double', 'gift' => 'boolean'])],
    ]),
    'record' => ['basket_id' => 'b-9', 'lines' => $lines],
];
$attributes = [];
$counters = [];
for ($i = 0; $i < 20; $i++) {
    $attributes["attr_$i"] = "value number $i";
    $counters["counter_$i"] = $i * 1000003;
}
$maps = [
    'schema' => record('Profile', [
        'user' => 'string',
        'attributes' => ['type' => 'map', 'values' => 'string'],
        'counters' => ['type' => 'map', 'values' => 'long'],
    ]),
    'record' => ['user' => 'u-1', 'attributes' => $attributes, 'counters' => $counters],
];
// OrderPlaced with its two times as timestamp-millis and its amount as a decimal: encoded from
// DateTimeImmutable objects and a numeric string, next to json_encode of the same record with
// the times as ints.
$logical = [
    'schema' => record('OrderPlacedLogical', [
        'order_id' => 'string', 'merchant_id' => 'string',
        'amount' => ['type' => 'bytes', 'logicalType' => 'decimal', 'precision' => 12, 'scale' => 2],
        'currency' => 'string', 'quantity' => 'int', 'unit_price' => 'double', 'gift' => 'boolean',
        'note' => ['null', 'string'], 'created_at' => ['type' => 'long', 'logicalType' => 'timestamp-millis'],
        'shipped_at' => ['type' => 'long', 'logicalType' => 'timestamp-millis'],
    ]),
    'record' => [
        'order_id' => 'ord-123456', 'merchant_id' => 'm-42', 'amount' => '19.99', 'currency' => 'EUR', 'quantity' => 3,
        'unit_price' => 6.66, 'gift' => true, 'note' => 'thanks',
        'created_at' => new DateTimeImmutable('2023-11-14 22:13:20.123 UTC'),
        'shipped_at' => new DateTimeImmutable('2023-11-15 08:00:00.5 UTC'),
    ],
];
$logical_json = ['created_at' => 1700000000123, 'shipped_at' => 1700035200500] + $logical['record'];
// OrderPlaced read into a later version of its schema: a field added with a default, one
// promoted from int to long; next to the plain decode of the same bytes.
$reader = $order['schema'];
$reader['fields'][4]['type'] = 'long';
$reader['fields'][] = ['name' => 'channel', 'type' => 'string', 'default' => 'web'];
$reader = json_encode($reader);
// The same bytes read into a reader that changes more: two promotions (int to long, float to
// double), a field renamed (found by its alias), one added with a default, the order reversed.
$reversed = $order['schema'];
$reversed['fields'][4]['type'] = 'long';
$reversed['fields'][8]['type'] = 'double';
$reversed['fields'][1] = ['name' => 'seller_id', 'type' => 'string', 'aliases' => ['merchant_id']];
$reversed['fields'][] = ['name' => 'channel', 'type' => 'string', 'default' => 'web'];
$reversed['fields'] = array_reverse($reversed['fields']);
$reversed = json_encode($reversed);
// A small record of five fields, two DateTimeImmutable times and a decimal string, where the
// cost of a call weighs most; next to json_encode of it with the times as ints.
$small = [
    'schema' => record('Shipped', [
        'id' => 'string', 'amount' => ['type' => 'bytes', 'logicalType' => 'decimal', 'precision' => 12, 'scale' => 2],
        'created_at' => ['type' => 'long', 'logicalType' => 'timestamp-millis'],
        'shipped_at' => ['type' => 'long', 'logicalType' => 'timestamp-millis'], 'quantity' => 'int',
    ]),
    'record' => [
        'id' => 'ord-1', 'amount' => '19.99', 'created_at' => new DateTimeImmutable('2023-11-14 22:13:20.123 UTC'),
        'shipped_at' => new DateTimeImmutable('2023-11-15 08:00:00.5 UTC'), 'quantity' => 3,
    ],
];
$small_json = ['created_at' => 1700000000123, 'shipped_at' => 1700035200500] + $small['record'];

// The larger records run fewer iterations, so that every case takes a similar time.
$records = ['OrderPlaced' => [$order, 1], 'nested records' => [$nested, 3], 'array of 50' => [$array50, 40],
    'maps' => [$maps, 12]];

$mirvo = new Mirvo();
$cases = [];
$sizes = [];
foreach ($records as $label => [$r, $divisor]) {
    $n = max(1, intdiv($iterations, $divisor));
    $schema = json_encode($r['schema']);
    $record = $r['record'];
    // An object: the module at an older commit, measured beside this one, takes no array.
    $object = json_decode(json_encode($record));
    $avro = $mirvo->encode($object, $schema);
    $json = json_encode($record);
    if ($avro === false || json_encode($mirvo->decode($avro, $schema)) !== json_encode($object)) {
        fwrite(STDERR, "mirvo does not round-trip the $label record\n");
        exit(1);
    }
    $sizes[$label] = sprintf('avro %d B, json %d B', strlen($avro), strlen($json));
    $cases[$label] = [
        'mirvo encode' => [$n, function () use ($mirvo, $object, $schema, $n) {
            for ($i = 0; $i < $n; $i++) {
                $mirvo->encode($object, $schema);
            }
        }],
        'mirvo decode' => [$n, function () use ($mirvo, $avro, $schema, $n) {
            for ($i = 0; $i < $n; $i++) {
                $mirvo->decode($avro, $schema);
            }
        }],
        'json_encode' => [$n, function () use ($record, $n) {
            for ($i = 0; $i < $n; $i++) {
                json_encode($record);
            }
        }],
        'json_decode' => [$n, function () use ($json, $n) {
            for ($i = 0; $i < $n; $i++) {
                json_decode($json);
            }
        }],
    ];
    // (Not in a module of an older commit, measured beside this one.)
    if ($label === 'OrderPlaced' && defined('Mirvo::DECODE_LOGICAL_TYPES')) {
        $resolved = $mirvo->decode($avro, $schema, $reader);
        if ($resolved === false || $resolved->channel !== 'web') {
            fwrite(STDERR, "mirvo does not resolve the $label record\n");
            exit(1);
        }
        $cases[$label]['mirvo decode, resolved'] = [$n, function () use ($mirvo, $avro, $schema, $reader, $n) {
            for ($i = 0; $i < $n; $i++) {
                $mirvo->decode($avro, $schema, $reader);
            }
        }];
        $resolved = $mirvo->decode($avro, $schema, $reversed);
        if ($resolved === false || $resolved->seller_id !== 'm-42' || $resolved->quantity !== 3) {
            fwrite(STDERR, "mirvo does not resolve the $label record into the reversed reader\n");
            exit(1);
        }
        $cases[$label]['mirvo decode, reversed'] = [$n, function () use ($mirvo, $avro, $schema, $reversed, $n) {
            for ($i = 0; $i < $n; $i++) {
                $mirvo->decode($avro, $schema, $reversed);
            }
        }];
        $small_schema = json_encode($small['schema']);
        $small_record = $small['record'];
        if ($mirvo->encode($small_record, $small_schema) === false) {
            fwrite(STDERR, "mirvo does not encode the small record with logical types\n");
            exit(1);
        }
        $cases[$label]['mirvo encode, small'] = [$n, function () use ($mirvo, $small_record, $small_schema, $n) {
            for ($i = 0; $i < $n; $i++) {
                $mirvo->encode($small_record, $small_schema);
            }
        }];
        $cases[$label]['json_encode, small'] = [$n, function () use ($small_json, $n) {
            for ($i = 0; $i < $n; $i++) {
                json_encode($small_json);
            }
        }];
        $logical_schema = json_encode($logical['schema']);
        $logical_record = $logical['record'];
        if ($mirvo->encode($logical_record, $logical_schema) === false) {
            fwrite(STDERR, "mirvo does not encode the record with logical types\n");
            exit(1);
        }
        $cases[$label]['mirvo encode, logical'] = [$n, function () use ($mirvo, $logical_record, $logical_schema, $n) {
            for ($i = 0; $i < $n; $i++) {
                $mirvo->encode($logical_record, $logical_schema);
            }
        }];
        $cases[$label]['json_encode, logical'] = [$n, function () use ($logical_json, $n) {
            for ($i = 0; $i < $n; $i++) {
                json_encode($logical_json);
            }
        }];
    }
    if ($label === 'OrderPlaced') {
        // A new text on every call: the same schema under another record name each time.
        $cold = max(1, intdiv($n, 20));
        $fresh = [];
        for ($i = 0; $i < $cold * $repeats * 2; $i++) {
            $fresh[] = str_replace('"OrderPlaced"', "\"OrderPlaced$i\"", $schema);
        }
        $next = 0;
        $cases[$label]['mirvo encode, cold'] = [$cold, function () use ($mirvo, $object, &$fresh, &$next, $cold) {
            for ($i = 0; $i < $cold; $i++) {
                $mirvo->encode($object, $fresh[$next++]);
            }
        }];
        $cases[$label]['mirvo decode, cold'] = [$cold, function () use ($mirvo, $avro, &$fresh, &$next, $cold) {
            for ($i = 0; $i < $cold; $i++) {
                $mirvo->decode($avro, $fresh[$next++]);
            }
        }];
    }
    if (extension_loaded('igbinary')) {
        $igbinary = igbinary_serialize($record);
        $sizes[$label] .= sprintf(', igbinary %d B', strlen($igbinary));
        $cases[$label]['igbinary_serialize'] = [$n, function () use ($record, $n) {
            for ($i = 0; $i < $n; $i++) {
                igbinary_serialize($record);
            }
        }];
        $cases[$label]['igbinary_unserialize'] = [$n, function () use ($igbinary, $n) {
            for ($i = 0; $i < $n; $i++) {
                igbinary_unserialize($igbinary);
            }
        }];
    }
}

// Repeats are interleaved so that a slow patch of the machine hits every case alike, and each
// ratio is taken within a repeat, between cases run moments apart, before its median is taken.
$samples = [];
for ($r = 0; $r < $repeats; $r++) {
    foreach ($cases as $label => $list) {
        foreach ($list as $name => [$n, $run]) {
            $start = hrtime(true);
            $run();
            $samples[$label][$name][] = (hrtime(true) - $start) / 1e3 / $n;
        }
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

$target = 1.0;
$over = [];
printf("PHP %s%s, %d iterations (fewer for the larger records), median of %d repeats\n",
    PHP_VERSION, PHP_ZTS ? ' ZTS' : '', $iterations, $repeats);
foreach ($samples as $label => $by_case) {
    printf("%s (%s)\n", $label, $sizes[$label]);
    foreach ($by_case as $name => $values) {
        printf("  %-22s %8.3f us/record\n", $name, median($values));
    }
    $ratios = [
        'encode / json_encode' => ratio($by_case, 'mirvo encode', 'json_encode'),
        'decode / json_decode' => ratio($by_case, 'mirvo decode', 'json_decode'),
    ];
    foreach ($ratios as $name => $ratio) {
        printf("  %-30s %6.2fx%s\n", $name, $ratio, $ratio > $target ? "  over the target of {$target}x" : '');
        if ($ratio > $target) {
            $over[] = "$label $name";
        }
    }
    if (isset($by_case['mirvo decode, resolved'])) {
        $more = [
            'resolved decode / decode' => [ratio($by_case, 'mirvo decode, resolved', 'mirvo decode'), 1.3],
            'reversed decode / decode' => [ratio($by_case, 'mirvo decode, reversed', 'mirvo decode'), 1.3],
            'logical encode / json_encode' => [ratio($by_case, 'mirvo encode, logical', 'json_encode, logical'), 1.0],
            'small encode / json_encode' => [ratio($by_case, 'mirvo encode, small', 'json_encode, small'), 1.0],
        ];
        foreach ($more as $name => [$ratio, $limit]) {
            printf("  %-30s %6.2fx%s\n", $name, $ratio, $ratio > $limit ? "  over the target of {$limit}x" : '');
            if ($ratio > $limit) {
                $over[] = "$label $name";
            }
        }
    }
    if (isset($by_case['mirvo encode, cold'])) {
        printf("  %-30s %6.2fx\n", 'cold encode / json_encode', ratio($by_case, 'mirvo encode, cold', 'json_encode'));
        printf("  %-30s %6.2fx\n", 'cold decode / json_decode', ratio($by_case, 'mirvo decode, cold', 'json_decode'));
    }
    if (isset($by_case['igbinary_serialize'])) {
        printf("  %-30s %6.2fx\n", 'encode / igbinary_serialize', ratio($by_case, 'mirvo encode', 'igbinary_serialize'));
        $ratio = ratio($by_case, 'mirvo decode', 'igbinary_unserialize');
        printf("  %-30s %6.2fx%s\n", 'decode / igbinary_unserialize', $ratio, $ratio > $target ? "  over the target of {$target}x" : '');
        if ($ratio > $target) {
            $over[] = "$label decode / igbinary_unserialize";
        }
    }
}

// Cold parses of large schemas: 80,000 enum symbols, and records of many named types that
// refer to each other. A new text each time (trailing spaces), best of the repeats, next to
// Apache Avro for Python parsing the same text when python3-avro is there.
$symbols = [];
for ($i = 0; $i < 80000; $i++) {
    $symbols[] = "SYMBOL_$i";
}
$fields = [];
for ($i = 0; $i < 27000; $i++) {
    $fields[] = ['name' => "f$i", 'type' => ['type' => 'record', 'name' => "T$i", 'fields' => [
        ['name' => 'a', 'type' => 'int'], ['name' => 'b', 'type' => $i ? ['null', 'T' . ($i - 1)] : 'string'],
        ['name' => 'c', 'type' => ['type' => 'fixed', 'name' => "F$i", 'size' => 4]]]]];
}
$large = [
    '80,000 enum symbols' => json_encode(record('Big', ['e' => ['type' => 'enum', 'name' => 'E', 'symbols' => $symbols]])),
    '27,000 named records' => json_encode(['type' => 'record', 'name' => 'Top', 'namespace_abc' => 'com.example',
        'fields' => $fields]),
];
$python = is_executable('/usr/bin/python3')
    && trim((string)shell_exec("/usr/bin/python3 -c 'import avro.schema; print(1)' 2>/dev/null")) === '1';
$large_repeats = min($repeats, 3);
printf("cold parse of large schemas (best of %d)\n", $large_repeats);
foreach ($large as $label => $text) {
    $best = INF;
    for ($r = 0; $r < $large_repeats; $r++) {
        $start = hrtime(true);
        $mirvo->decode("\x00", $text . str_repeat(' ', $r + 1)); // parsed, then the message is refused
        $best = min($best, (hrtime(true) - $start) / 1e6);
    }
    $line = sprintf('  %-22s %5.1f KB  mirvo %8.1f ms', $label, strlen($text) / 1024, $best);
    if ($python) {
        $file = tempnam(sys_get_temp_dir(), 'avsc');
        file_put_contents($file, $text);
        $script = 'import sys, time, avro.schema' . "\n" . 'text = open(sys.argv[1]).read()' . "\n"
            . 'best = min((lambda t: (avro.schema.parse(text), time.perf_counter() - t)[1])(time.perf_counter()) for _ in range(3))'
            . "\n" . 'print(best * 1000)';
        $ms = (float)shell_exec('/usr/bin/python3 -c ' . escapeshellarg($script) . ' ' . escapeshellarg($file));
        unlink($file);
        $line .= sprintf('  python3-avro %8.1f ms  %6.2fx', $ms, $best / $ms);
    }
    echo $line, "\n";
}
exit($over ? 1 : 0);
