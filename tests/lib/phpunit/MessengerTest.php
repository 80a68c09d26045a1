<?php

declare(strict_types=1);

namespace Mirvo\Tests;

use Mirvo\Messenger\DeliveryReportEvent;
use Mirvo\Messenger\MessageEncodingFailedException;
use Mirvo\Messenger\MirvoTransportFactory;
use Mirvo\Messenger\RefusedMessageException;
use Mirvo\Messenger\SendUndeliveredMessageToFailureTransportListener;
use PHPUnit\Framework\TestCase;
use Symfony\Component\EventDispatcher\EventDispatcher;
use Symfony\Component\Messenger\Envelope;
use Symfony\Component\Messenger\Event\WorkerMessageRetriedEvent;
use Symfony\Component\Messenger\Event\WorkerRunningEvent;
use Symfony\Component\Messenger\EventListener\AddErrorDetailsStampListener;
use Symfony\Component\Messenger\EventListener\SendFailedMessageForRetryListener;
use Symfony\Component\Messenger\EventListener\SendFailedMessageToFailureTransportListener;
use Symfony\Component\Messenger\Exception\InvalidArgumentException;
use Symfony\Component\Messenger\Exception\TransportException;
use Symfony\Component\Messenger\Handler\HandlersLocator;
use Symfony\Component\Messenger\MessageBus;
use Symfony\Component\Messenger\Middleware\HandleMessageMiddleware;
use Symfony\Component\Messenger\Middleware\SendMessageMiddleware;
use Symfony\Component\Messenger\Retry\MultiplierRetryStrategy;
use Symfony\Component\Messenger\Stamp\ErrorDetailsStamp;
use Symfony\Component\Messenger\Stamp\SentToFailureTransportStamp;
use Symfony\Component\Messenger\Stamp\TransportMessageIdStamp;
use Symfony\Component\Messenger\Transport\InMemoryTransport;
use Symfony\Component\Messenger\Transport\Sender\SendersLocator;
use Symfony\Component\Messenger\Transport\Serialization\PhpSerializer;
use Symfony\Component\Messenger\Transport\TransportFactory;
use Symfony\Component\Messenger\Transport\TransportInterface;
use Symfony\Component\Messenger\Worker;

final class MessengerTest extends TestCase
{
    private const TOKEN = 'cap-secret-7f3a';

    /** The transport as a Symfony container builds it: through the factories the tag collects. */
    private static function transport(string $id, string $query, ?MemoryLogger $logger = null,
                                      string $which = 'good', array $schemas = []): TransportInterface
    {
        $dsn = sprintf('mirvo://fabric-tok:%s@127.0.0.1:%d/s/%s?%s', self::TOKEN, fabric_port($which), $id, $query);
        return (new TransportFactory([new MirvoTransportFactory($logger)]))->createTransport($dsn,
            ['transport_name' => 'mirvo'] + ($schemas !== [] ? ['schemas' => $schemas] : []), new PhpSerializer());
    }

    public function testDispatchedMessagesReachTheFabricAsAvroOrText(): void
    {
        $id = fabric_scenario(['body' => '{"status":"accepted","id":"fab-881"}']);
        $mirvo = self::transport($id, 'topic=orders&mode=sync');
        $bus = new MessageBus([
            new SendMessageMiddleware(new SendersLocator(
                [OrderPlaced::class => ['mirvo'], AuditLine::class => ['mirvo']], new Services(['mirvo' => $mirvo]))),
            new HandleMessageMiddleware(new HandlersLocator([]), true),
        ]);

        $sent = $bus->dispatch(new OrderPlaced('ord-1', 1999));
        $bus->dispatch(new AuditLine("order ord-1 placed\0"));

        $this->assertSame('fab-881', $sent->last(TransportMessageIdStamp::class)?->getId());
        [$order, $audit] = fabric_requests($id);
        $this->assertSame("/s/$id/orders", $order['path']);
        // string "ord-1" (length 5 as zig-zag 10), then long 1999 (zig-zag 3998 = 0x9e 0x1f)
        $this->assertSame('0a' . bin2hex('ord-1') . '9e1f', bin2hex($order['body']));
        $this->assertSame([self::TOKEN], fabric_header_values($order, 'Authorization'));
        $this->assertSame(['2.1.0'], fabric_header_values($order, 'X-MV-SCHEMA-VERSION'));
        $this->assertSame(["order ord-1 placed\0"], [$audit['body']]);
        $this->assertSame(['1.0.0'], fabric_header_values($audit, 'X-MV-SCHEMA-VERSION'));
    }

    public static function failures(): iterable
    {
        // listener, scenario, schemas option, requests the fabric sees, attempts, exception class,
        // its code, its message (%s: the URL)
        yield '503: retried, then the failure transport' => ['good', ['status' => 503], [], 3, 3,
            TransportException::class, 503, '/^the fabric answered 503 to %s$/'];
        yield '400: straight to the failure transport' => ['good', ['status' => 400], [], 1, 1,
            RefusedMessageException::class, 400, '/^the fabric answered 400 to %s$/'];
        yield 'no answer: retried, with the reason' => ['closed', [], [], 0, 3,
            TransportException::class, 0, "/^no answer from %s: .*Couldn't connect to server.* \\(curl error 7\\)$/"];
        yield 'an invalid schema: straight to the failure transport' => ['good', [],
            [OrderPlaced::class => '{"type": "record", "name": "OrderPlaced"}'], 0, 1,
            MessageEncodingFailedException::class, 0, '/^Mirvo\\\\Tests\\\\OrderPlaced cannot be encoded: .*invalid schema/'];
    }

    /**
     * A worker's handler publishes through the transport; its failure fails the job, which
     * Messenger's retry strategy sends again (twice at most) before its failure transport.
     *
     * @dataProvider failures
     */
    public function testFailuresGoThroughRetryAndFailureTransport(string $which, array $plan, array $schemas,
                                                                   int $requests, int $attempts, string $class,
                                                                   int $code, string $message): void
    {
        $id = fabric_scenario($plan);
        $logger = new MemoryLogger();
        $jobs = new InMemoryTransport();
        $failed = new InMemoryTransport();
        $senders = new Services(['jobs' => $jobs, 'failed' => $failed,
                                 'mirvo' => self::transport($id, 'topic=/orders', $logger, $which, $schemas)]);
        $bus = null;
        $bus = new MessageBus([
            new SendMessageMiddleware(new SendersLocator([OrderPlaced::class => ['mirvo']], $senders)),
            new HandleMessageMiddleware(new HandlersLocator([PlaceOrder::class => [
                static function (PlaceOrder $job) use (&$bus): void {
                    $bus->dispatch(new OrderPlaced($job->order_id, 500));
                },
            ]])),
        ]);
        $events = new EventDispatcher();
        $retried = 0;
        $events->addListener(WorkerMessageRetriedEvent::class, static function () use (&$retried): void {
            $retried++;
        });
        $events->addSubscriber(new AddErrorDetailsStampListener());
        $events->addSubscriber(new SendFailedMessageForRetryListener($senders,
            new Services(['jobs' => new MultiplierRetryStrategy(2, 0)]), null, $events));
        $events->addSubscriber(new SendFailedMessageToFailureTransportListener(new Services(['jobs' => $failed])));
        $events->addListener(WorkerRunningEvent::class, static function (WorkerRunningEvent $event): void {
            if ($event->isWorkerIdle()) {
                $event->getWorker()->stop();
            }
        });

        $jobs->send(new Envelope(new PlaceOrder('ord-2')));
        (new Worker(['jobs' => $jobs], $bus, $events))->run(['sleep' => 1000]);

        $this->assertSame($requests, fabric_count($id));
        $this->assertCount(1, $failed->getSent());
        $envelope = $failed->getSent()[0];
        $this->assertSame($attempts - 1, $retried);
        $expected = sprintf($message, preg_quote(sprintf('https://127.0.0.1:%d/s/%s/orders', fabric_port($which), $id), '/'));
        $error = $envelope->last(ErrorDetailsStamp::class);
        $this->assertSame([$class, $code], [$error?->getExceptionClass(), $error?->getExceptionCode()]);
        $this->assertMatchesRegularExpression($expected, $error->getExceptionMessage());
        $this->assertCount($attempts, $logger->lines);
        $this->assertSame('warning', $logger->lines[0][0]);
        // The first attempt's line gives the same reason; libcurl's text says how long each took.
        $elapsed = fn(string $text) => preg_replace('/ after \d+ ms: /', ' after … ms: ', $text);
        $this->assertStringEndsWith($elapsed($error->getExceptionMessage()), $elapsed($logger->lines[0][1]));
        $this->assertStringNotContainsString(self::TOKEN, $error->getFlattenException()?->getAsString() . json_encode($logger->lines));
    }

    public function testAsyncModeStampsTheMessageIdTheFabricSees(): void
    {
        $id = fabric_scenario();
        $mirvo = self::transport($id, 'topic=/orders&mode=async');
        $sent = $mirvo->send(new Envelope(new OrderPlaced('ord-3', 700)));
        $messageId = $sent->last(TransportMessageIdStamp::class)?->getId();

        $this->assertMatchesRegularExpression('/^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/', (string) $messageId);
        $this->assertTrue(\Mirvo::flush(30.0));
        $this->assertSame(1, fabric_wait($id, 1));
        $request = fabric_requests($id)[0];
        $this->assertSame(["\"$messageId\""], fabric_header_values($request, 'Idempotency-Key'));
        $this->assertSame('0a' . bin2hex('ord-3') . 'f80a', bin2hex($request['body']));
    }

    /** Reports of async messages become events; an undelivered message goes to the failure transport. */
    public function testAsyncDeliveryReportsBecomeEventsAndTheUndeliveredTheFailureTransport(): void
    {
        $taken = fabric_scenario();
        $refused = fabric_scenario(['status' => 400]);
        $logger = new MemoryLogger();
        $events = new EventDispatcher();
        $failed = new InMemoryTransport();
        $events->addSubscriber(new SendUndeliveredMessageToFailureTransportListener($failed));
        $reports = [];
        $events->addListener(DeliveryReportEvent::class, static function (DeliveryReportEvent $event) use (&$reports): void {
            $reports[$event->getTransportName()] = $event;
        });
        $factory = new TransportFactory([new MirvoTransportFactory($logger, $events)]);
        $transports = $ids = [];
        foreach (['taken' => $taken, 'refused' => $refused] as $name => $id) {
            $dsn = sprintf('mirvo://:%s@127.0.0.1:%d/s/%s?topic=/orders&mode=async', self::TOKEN, fabric_port(), $id);
            $transports[$name] = $factory->createTransport($dsn, ['transport_name' => $name], new PhpSerializer());
            $ids[$name] = $transports[$name]->send(new Envelope(new OrderPlaced("ord-$name", 1)))
                ->last(TransportMessageIdStamp::class)?->getId();
        }

        // As a worker consuming the transports does: each get() hands over the reports waiting.
        $deadline = microtime(true) + 30.0;
        while (count($reports) < 2 && microtime(true) < $deadline) {
            foreach ($transports as $transport) {
                $this->assertSame([], [...$transport->get()]);
            }
            usleep(10000);
        }

        ksort($reports);
        $this->assertSame(['refused', 'taken'], array_keys($reports));
        $this->assertSame([true, $ids['taken'], 200, 'ord-taken'], [$reports['taken']->isDelivered(),
            $reports['taken']->getReport()['id'], $reports['taken']->getReport()['status'],
            $reports['taken']->getEnvelope()->getMessage()->order_id]);
        $this->assertSame([false, $ids['refused'], 400, 'ord-refused'], [$reports['refused']->isDelivered(),
            $reports['refused']->getReport()['id'], $reports['refused']->getReport()['status'],
            $reports['refused']->getEnvelope()->getMessage()->order_id]);

        $this->assertCount(1, $failed->getSent());
        $envelope = $failed->getSent()[0];
        $url = sprintf('https://127.0.0.1:%d/s/%s/orders', fabric_port(), $refused);
        $this->assertSame(['ord-refused', 'refused', "the fabric answered 400 (1 attempt(s) to $url)"], [
            $envelope->getMessage()->order_id,
            $envelope->last(SentToFailureTransportStamp::class)?->getOriginalReceiverName(),
            $envelope->last(ErrorDetailsStamp::class)?->getExceptionMessage()]);
        $this->assertSame([['warning', "mirvo: message {$ids['refused']} to /s/$refused/orders was not delivered"
            . ' after 1 attempt(s): the fabric answered 400']], array_map(fn ($l) => [$l[0], $l[1]], $logger->lines));
    }

    public function testDsnErrorsNameTheRuleAndNeverTheTokens(): void
    {
        $factory = new TransportFactory([new MirvoTransportFactory()]);
        $cases = [
            'mirvo://tok:' . self::TOKEN . '@127.0.0.1/s/x' => 'needs a topic',
            'mirvo://tok:' . self::TOKEN . '@127.0.0.1/s/x?topic=/o&mode=later' => 'mode "later": use sync or async',
            'mirvo://tok:' . self::TOKEN . '@127.0.0.1/s/x?topic=/o&retry=3' => 'unknown mirvo transport option(s): retry',
            'mirvo://tok:' . self::TOKEN . '@/s/x?topic=/o' => 'must look like mirvo://host/base/path',
        ];
        foreach ($cases as $dsn => $expected) {
            try {
                $factory->createTransport($dsn, [], new PhpSerializer());
                $this->fail("accepted $dsn");
            } catch (InvalidArgumentException $e) {
                $this->assertStringContainsString($expected, $e->getMessage());
                $this->assertStringNotContainsString(self::TOKEN, $e->getMessage());
            }
        }
    }

    public function testTokensComeFromTheEnvironmentWhenTheDsnHasNone(): void
    {
        $id = fabric_scenario();
        putenv('MIRVO_CAPABILITY_TOKEN=cap-from-env');
        try {
            $mirvo = (new TransportFactory([new MirvoTransportFactory()]))->createTransport(
                sprintf('mirvo://127.0.0.1:%d/s/%s?topic=audit', fabric_port(), $id), [], new PhpSerializer());
        } finally {
            putenv('MIRVO_CAPABILITY_TOKEN');
        }
        $mirvo->send(new Envelope(new AuditLine('line')));
        $request = fabric_requests($id)[0];
        $this->assertSame(["/s/$id/audit", ['cap-from-env']], [$request['path'], fabric_header_values($request, 'Authorization')]);
    }
}
