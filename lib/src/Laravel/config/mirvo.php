<?php

// Published as config/mirvo.php (php artisan vendor:publish --tag=mirvo-config).
// The extension's own settings (mirvo.cafile, mirvo.timeout, mirvo.spool_dir, ...) are php.ini
// settings, read by PHP before Laravel starts; only the client's are here.
return [
    // The fabric's base URL, e.g. https://sandbox.fabric.example.com/fabric
    'url' => env('MIRVO_FABRIC_URL'),
    'fabric_token' => env('MIRVO_FABRIC_TOKEN'),
    'capability_token' => env('MIRVO_CAPABILITY_TOKEN'),
    // The client's $__debug: a trace of each synchronous send (getDebugOutput()).
    'debug' => (bool) env('MIRVO_DEBUG', false),

    // A log channel told of every sendAsync message that ends undelivered (null: none; the
    // extension still writes one line per failure in PHP's error log).
    'reports_channel' => env('MIRVO_REPORTS_CHANNEL'),

    // The log channel "mirvo" (config/logging.php: 'mirvo' => ['driver' => 'mirvo']); a
    // channel's own keys (topic, format, batch_size, async, level) override these.
    'log' => [
        'topic' => env('MIRVO_LOG_TOPIC', '/logs'),
        'format' => 'avro',        // avro (mirvo.log.LogBatch) or json (one line per record)
        'batch_size' => 100,       // records per message; the rest go when the request ends
        'async' => true,           // sendAsync: the request does not wait for the fabric
        // A log channel that hears of records the fabric did not take (null: PHP's error log).
        'failure_channel' => env('MIRVO_LOG_FAILURE_CHANNEL'),
    ],

    // php artisan mirvo:failed ...: the spool directory (null: php.ini's mirvo.spool_dir), the
    // mirvo-failed tool (null: /usr/bin/mirvo-failed, else the one beside this library) and
    // the PHP command that runs it (null: this PHP).
    'failed' => [
        'spool_dir' => env('MIRVO_SPOOL_DIR'),
        'tool' => null,
        'php' => null,
    ],
];
