<?php
// Monolog with the mirvo handler: records go to the topic /logs as mirvo.log.LogBatch Avro
// messages, two records per message, the rest when the handler closes. Against the local
// developer fabric:
//   tools/fabric/dev.sh &
//   php -d extension=mirvo -d mirvo.cafile=build/fabric/certs/ca.pem examples/monolog.php

declare(strict_types=1);

require_once 'Monolog/autoload.php';   // Debian's php-monolog
require_once stream_resolve_include_path('Mirvo/autoload.php') ?: __DIR__ . '/../lib/src/autoload.php';

use Mirvo\Monolog\MirvoHandler;
use Monolog\Handler\StreamHandler;
use Monolog\Logger;

$client = new Mirvo(getenv('MIRVO_FABRIC_URL') ?: 'https://127.0.0.1:18441/fabric', null, 'cap-token-0123456789abcdef');
// Failures of the handler are told to a logger of their own (here: standard error).
$failures = new Logger('mirvo', [new StreamHandler('php://stderr')]);
$handler = new MirvoHandler($client, '/logs', MirvoHandler::AVRO, batchSize: 2, failureLogger: $failures);
$log = new Logger('shop', [$handler]);

$log->info('order {order_id} placed', ['order_id' => 'ord-123457', 'amount_cents' => 1999]);
$log->warning('stock low', ['sku' => 'tea-1kg', 'left' => 3]);   // the batch is full: sent
$log->error('payment declined', ['exception' => new RuntimeException('card expired')]);
$handler->close();                                                 // sends the last one
Mirvo::flush();                                                    // the handler sends in the background
echo "3 records sent to /logs in 2 messages\n";
