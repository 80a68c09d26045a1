<?php

declare(strict_types=1);

namespace Mirvo\Laravel;

use Illuminate\Contracts\Foundation\Application;
use Illuminate\Log\LogManager;
use Illuminate\Support\ServiceProvider;
use Mirvo\DeliveryReports;
use Mirvo\Monolog\MirvoHandler;
use Monolog\Logger;

/**
 * The client as a singleton (\Mirvo, alias "mirvo") configured from config/mirvo.php, the log
 * driver "mirvo", the mirvo:failed commands, and with reports_channel the undelivered
 * background messages logged there (DeliveryReports).
 */
final class MirvoServiceProvider extends ServiceProvider
{
    public function register(): void
    {
        $this->mergeConfigFrom(__DIR__ . '/config/mirvo.php', 'mirvo');
        $this->app->singleton(\Mirvo::class, static function (Application $app): \Mirvo {
            $config = $app['config']['mirvo'];
            $client = new \Mirvo($config['url'] ?? null, $config['fabric_token'] ?? null,
                $config['capability_token'] ?? null);
            $client->__debug = (bool) ($config['debug'] ?? false);
            return $client;
        });
        $this->app->alias(\Mirvo::class, 'mirvo');
        $this->app->singleton(DeliveryReports::class, static function (Application $app): DeliveryReports {
            $channel = $app['config']['mirvo.reports_channel'] ?? null;
            return new DeliveryReports($channel !== null && $channel !== '' ? $app->make('log')->channel($channel) : null);
        });
    }

    public function boot(): void
    {
        $this->publishes([__DIR__ . '/config/mirvo.php' => $this->app->configPath('mirvo.php')], 'mirvo-config');
        $this->app->make('log')->extend('mirvo', function (Application $app, array $config): Logger {
            /** @var LogManager $this */
            $options = $config + $app['config']['mirvo.log'];
            $failures = $options['failure_channel'] ?? null;
            $handler = new MirvoHandler(
                $app->make(\Mirvo::class),
                (string) $options['topic'],
                (string) ($options['format'] ?? MirvoHandler::AVRO),
                (int) ($options['batch_size'] ?? 100),
                (bool) ($options['async'] ?? true),
                (array) ($options['headers'] ?? []),
                $failures !== null && $failures !== '' ? $this->channel($failures) : null,
                $this->level($config),
                (bool) ($config['bubble'] ?? true),
            );
            // 'default' keeps the handler's own formatter rather than Laravel's line formatter.
            $handler = $this->prepareHandler($handler, $config + ['formatter' => 'default']);
            return new Logger($this->parseChannel($config), [$handler]);
        });
        // The undelivered sendAsync messages of every request, logged when its reports arrive.
        if (($this->app['config']['mirvo.reports_channel'] ?? null) && DeliveryReports::supported()) {
            $this->app->make(DeliveryReports::class)->install();
        }
        if ($this->app->runningInConsole()) {
            $this->commands([FailedListCommand::class, FailedShowCommand::class, FailedRetryCommand::class,
                FailedRemoveCommand::class]);
        }
    }
}
