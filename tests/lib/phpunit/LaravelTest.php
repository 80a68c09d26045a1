<?php

declare(strict_types=1);

namespace Mirvo\Tests;

use Illuminate\Config\Repository;
use Illuminate\Console\Application as Artisan;
use Illuminate\Foundation\Application;
use Mirvo\Laravel\MirvoServiceProvider;
use Mirvo\Monolog\MirvoHandler;
use Monolog\Handler\TestHandler;
use PHPUnit\Framework\TestCase;

final class LaravelTest extends TestCase
{
    private string $base;

    protected function setUp(): void
    {
        $this->base = sys_get_temp_dir() . '/mirvo-laravel-' . bin2hex(random_bytes(4));
        mkdir($this->base);
    }

    protected function tearDown(): void
    {
        Artisan::forgetBootstrappers();
        \Mirvo::onDelivery(null);
        $tree = new \RecursiveIteratorIterator(new \RecursiveDirectoryIterator($this->base,
            \FilesystemIterator::SKIP_DOTS), \RecursiveIteratorIterator::CHILD_FIRST);
        foreach ($tree as $path) {
            $path->isDir() ? rmdir((string) $path) : unlink((string) $path);
        }
        rmdir($this->base);
    }

    /** A minimal application: the framework's base providers, configuration, this provider. */
    private function application(array $mirvo, array $channel = [], array $channels = []): Application
    {
        $app = new Application($this->base);
        $app->instance('config', new Repository([
            'app' => ['name' => 'shop'],
            'mirvo' => $mirvo,
            'logging' => ['default' => 'mirvo', 'channels' => [
                'mirvo' => $channel + ['driver' => 'mirvo', 'name' => 'shop'],
            ] + $channels],
        ]));
        $app->register(MirvoServiceProvider::class);
        $app->boot();
        return $app;
    }

    public function testTheProviderGivesOneClientAndALogChannel(): void
    {
        $id = fabric_scenario();
        $app = $this->application(['url' => fabric_topic_url($id), 'capability_token' => 'cap-from-env'],
            ['topic' => '/audit', 'batch_size' => 1, 'async' => false, 'level' => 'info']);

        $client = $app->make(\Mirvo::class);
        $this->assertSame($client, $app->make('mirvo'));
        $this->assertSame($client, $app->make(\Mirvo::class));
        $this->assertSame(200, $client->send('/direct', 'through the singleton'));

        $app['log']->debug('below the channel level');
        $app['log']->info('order {id} placed', ['id' => 'ord-9']);
        [$direct, $logged] = fabric_requests($id);
        $this->assertSame(["/s/$id/direct", 'through the singleton'], [$direct['path'], $direct['body']]);
        $this->assertSame("/s/$id/audit", $logged['path']);
        $this->assertSame(['cap-from-env'], fabric_header_values($logged, 'Authorization'));
        [$record] = (new \Mirvo())->decode($logged['body'], MirvoHandler::schema())->records;
        $this->assertSame(['shop', 'INFO', 'order {id} placed', '{"id":"ord-9"}'],
            [$record->channel, $record->level_name, $record->message, $record->context]);
        $this->assertSame(2, fabric_count($id));
    }

    public function testUndeliveredBackgroundMessagesAreLoggedToTheReportsChannel(): void
    {
        $taken = fabric_scenario();
        $refused = fabric_scenario(['status' => 400]);
        $app = $this->application(['url' => fabric_base(), 'capability_token' => 't', 'reports_channel' => 'audit'],
            [], ['audit' => ['driver' => 'monolog', 'handler' => TestHandler::class, 'name' => 'audit']]);
        $client = $app->make(\Mirvo::class);
        $this->assertSame(0, $client->sendAsync("/s/$taken/orders", 'taken'));
        $this->assertSame(0, $client->sendAsync("/s/$refused/orders", 'refused'));
        $this->assertTrue(\Mirvo::flush(30.0));   // hands over the reports

        $records = $app['log']->channel('audit')->getLogger()->getHandlers()[0]->getRecords();
        $this->assertCount(1, $records);
        $this->assertSame(['WARNING', "/s/$refused/orders", 400, true], [$records[0]['level_name'],
            $records[0]['context']['topic'], $records[0]['context']['status'], $records[0]['context']['mirvo_report']]);
        $this->assertStringEndsWith('was not delivered after 1 attempt(s): the fabric answered 400', $records[0]['message']);
    }

    public function testFailedCommandsRunTheToolOnTheSpool(): void
    {
        // A child with a spool sends to a fabric that refuses: the message ends in failed.mq. The
        // tool sends it again only with the token it was recorded with.
        $dir = "$this->base/spool";
        mkdir($dir, 0700);
        $refusing = fabric_scenario(['status' => 400]);
        $run = transport_run_php(sprintf('<?php $c = new Mirvo(%s, null, "retry-token"); $c->sendAsync("/orders", "order 7");'
            . ' echo json_encode(Mirvo::flush(20.0));', var_export(fabric_topic_url($refusing), true)),
            ['mirvo.spool_dir' => $dir, 'mirvo.async_retry' => 'none']);
        $this->assertSame(['true', ''], [$run['out'], $run['err']]);

        $good = fabric_scenario();
        $php = [getenv('MIRVO_PHP') ?: PHP_BINARY, '-n', '-d', 'extension=' . getenv('MIRVO_MODULE'),
                '-d', 'mirvo.cafile=' . ini_get('mirvo.cafile')];
        $app = $this->application(['url' => rtrim(fabric_topic_url($good), '/'), 'capability_token' => 'retry-token',
                                   'failed' => ['spool_dir' => $dir, 'php' => $php, 'tool' => null]]);
        $artisan = new Artisan($app, $app['events'], 'test');

        $this->assertSame(0, $artisan->call('mirvo:failed'));
        $list = $artisan->output();   // fetching empties it
        $this->assertMatchesRegularExpression('#^[0-9a-f]{16} .* /orders +HTTP 400$#m', $list);
        preg_match('#^([0-9a-f]{16}) #m', $list, $m);
        $this->assertSame(0, $artisan->call('mirvo:failed:show', ['id' => $m[1]]));
        $this->assertStringContainsString('order 7', $artisan->output());
        $this->assertSame(0, $artisan->call('mirvo:failed:retry', ['ids' => ['all']]));
        $this->assertSame(['order 7'], array_column(fabric_requests($good), 'body'));
        $this->assertSame(['retry-token'], fabric_header_values(fabric_requests($good)[0], 'Authorization'));
        $this->assertSame(0, $artisan->call('mirvo:failed'));
        $this->assertDoesNotMatchRegularExpression('#/orders#', $artisan->output());
    }

    public function testFailedCommandsNeedASpool(): void
    {
        $app = $this->application(['failed' => ['spool_dir' => null, 'php' => null, 'tool' => null]]);
        $artisan = new Artisan($app, $app['events'], 'test');
        $this->assertSame(1, $artisan->call('mirvo:failed'));
        $this->assertStringContainsString('no spool is set', $artisan->output());
    }
}
