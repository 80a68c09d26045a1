<?php
// Laravel 8 with the mirvo provider, in the smallest application that boots it: the client
// singleton and the "mirvo" log channel. In an application: add the provider to
// config/app.php (Composer finds it by itself), publish config/mirvo.php, set MIRVO_* in .env.
// Against the local developer fabric:
//   tools/fabric/dev.sh &
//   php -d extension=mirvo -d mirvo.cafile=build/fabric/certs/ca.pem examples/laravel.php

declare(strict_types=1);

require_once 'Illuminate/autoload.php';   // Debian's php-laravel-framework
require_once stream_resolve_include_path('Mirvo/autoload.php') ?: __DIR__ . '/../lib/src/autoload.php';

use Illuminate\Config\Repository;
use Illuminate\Foundation\Application;
use Mirvo\Laravel\MirvoServiceProvider;

$app = new Application(sys_get_temp_dir());
$app->instance('config', new Repository([
    'mirvo' => [   // config/mirvo.php reads these from .env
        'url' => getenv('MIRVO_FABRIC_URL') ?: 'https://127.0.0.1:18441/fabric',
        'capability_token' => 'cap-token-0123456789abcdef',
    ],
    'logging' => [   // config/logging.php
        'default' => 'stack',
        'channels' => [
            'stack' => ['driver' => 'stack', 'name' => 'shop', 'channels' => ['mirvo']],
            'mirvo' => ['driver' => 'mirvo', 'name' => 'shop', 'topic' => '/logs', 'level' => 'info'],
        ],
    ],
]));
$app->register(MirvoServiceProvider::class);
$app->boot();

// The client is one per application: app(Mirvo::class) or app('mirvo').
$status = $app->make(Mirvo::class)->send('/greetings', 'Hello from Laravel');
echo "send('/greetings') through the singleton: $status\n";

$app['log']->info('order {order_id} placed', ['order_id' => 'ord-123458']);
$app['log']->debug('below the channel level: not sent');
// At the end of a request PHP closes the handler, which sends what it holds; here at once:
foreach ($app['log']->channel('mirvo')->getLogger()->getHandlers() as $handler) {
    $handler->close();
}
Mirvo::flush();
echo "one record sent to /logs through the log channel\n";
