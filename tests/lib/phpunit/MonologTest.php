<?php

declare(strict_types=1);

namespace Mirvo\Tests;

use Mirvo\DeliveryReports;
use Mirvo\Monolog\MirvoHandler;
use Monolog\ErrorHandler;
use Monolog\Handler\TestHandler;
use Monolog\Logger;
use PHPUnit\Framework\TestCase;

final class MonologTest extends TestCase
{
    private static function client(string $id): \Mirvo
    {
        return new \Mirvo(fabric_topic_url($id), 'fabric-tok', 'cap-tok');
    }

    public function testRecordsArriveInBatchesOfAvroAndTheRestOnClose(): void
    {
        $id = fabric_scenario();
        $handler = new MirvoHandler(self::client($id), '/logs', MirvoHandler::AVRO, batchSize: 2, async: false);
        $logger = new Logger('shop', [$handler]);
        $before = (int) (microtime(true) * 1e6);

        $logger->info('order {id} placed', ['id' => 'ord-1', 'amount' => 19.5]);
        $logger->warning("stock low \xff");
        $this->assertSame(1, fabric_count($id), 'a full batch is sent at once');
        $logger->error('payment failed', ['exception' => new \RuntimeException('declined')]);
        $this->assertSame(1, fabric_count($id), 'the third record waits for its batch');
        $handler->close();

        $requests = fabric_requests($id);
        $this->assertCount(2, $requests);
        $codec = new \Mirvo();
        $batches = array_map(fn ($r) => $codec->decode($r['body'], MirvoHandler::schema())->records, $requests);
        $this->assertSame([2, 1], array_map('count', $batches));
        [$placed, $low, $failed] = array_merge(...$batches);
        $this->assertSame(['shop', 200, 'INFO', 'order {id} placed', '{"id":"ord-1","amount":19.5}', '{}'],
            [$placed->channel, $placed->level, $placed->level_name, $placed->message, $placed->context, $placed->extra]);
        $this->assertGreaterThanOrEqual($before, $placed->time);
        $this->assertLessThanOrEqual((int) (microtime(true) * 1e6), $placed->time);
        $this->assertSame([300, "stock low \u{fffd}"], [$low->level, $low->message]);
        $this->assertSame('RuntimeException', json_decode($failed->context, true)['exception']['class']);
        $this->assertSame("/s/$id/logs", $requests[0]['path']);
        $this->assertSame(['cap-tok'], fabric_header_values($requests[0], 'Authorization'));
    }

    public function testJsonTextThroughTheDeliveryQueue(): void
    {
        $id = fabric_scenario();
        $handler = new MirvoHandler(self::client($id), '/logs', MirvoHandler::JSON, batchSize: 10);
        $logger = new Logger('worker', [$handler]);
        $logger->notice('job {n} done', ['n' => 1]);
        $logger->debug('idle');
        $handler->close();
        $this->assertTrue(\Mirvo::flush(30.0));
        $this->assertSame(1, fabric_wait($id, 1));

        $lines = explode("\n", rtrim(fabric_requests($id)[0]['body'], "\n"));
        $this->assertCount(2, $lines);
        $first = json_decode($lines[0], true);
        $this->assertSame(['worker', 250, 'NOTICE', 'job {n} done', ['n' => 1], []],
            [$first['channel'], $first['level'], $first['level_name'], $first['message'], $first['context'], $first['extra']]);
        $this->assertMatchesRegularExpression('/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/', $first['time']);
        $this->assertSame('idle', json_decode($lines[1], true)['message']);
    }

    /** @return iterable<string, array{array<string, string>, array, int, string}> */
    public static function refusals(): iterable
    {
        // handler headers, fabric scenario, requests the fabric sees, reason in the report
        yield 'a header the extension refuses' => [['Content-Length' => '1'], [], 0, 'frames the message'];
        yield 'a fabric that answers 400' => [[], ['status' => 400], 2, 'the fabric answered 400'];
    }

    /**
     * The failure report goes to the same logger, with Monolog's ErrorHandler catching PHP's
     * warnings into it too: each record is tried once and reported once, nothing more.
     *
     * @dataProvider refusals
     */
    public function testARefusedRecordIsReportedOnceAndDoesNotComeBack(array $headers, array $plan, int $requests,
                                                                        string $reason): void
    {
        $id = fabric_scenario($plan);
        $seen = new TestHandler();
        $logger = new Logger('app', [$seen]);
        $logger->pushHandler(new MirvoHandler(self::client($id), '/logs', batchSize: 1, async: false,
            headers: $headers, failureLogger: $logger));
        $errors = ErrorHandler::register($logger, [], false, false);
        try {
            $logger->info('first');
            $logger->info('second');
        } finally {
            restore_error_handler();
        }

        $this->assertSame($requests, fabric_count($id));
        $messages = array_map(fn ($r) => $r['message'], $seen->getRecords());
        $this->assertCount(4, $messages, implode("\n", $messages));
        // The handler runs first, so each report is logged while its record is on its way down.
        $this->assertSame(['first', 'second'], [$messages[1], $messages[3]]);
        foreach ([$messages[0], $messages[2]] as $report) {
            $this->assertStringStartsWith('mirvo: 1 log record(s) not delivered to /logs: ', $report);
            $this->assertStringContainsString($reason, $report);
        }
    }

    /**
     * A background batch the fabric refuses comes back as a delivery report logged to the
     * same logger; the handler does not send that record, so nothing feeds on itself.
     */
    public function testAReportOfAnUndeliveredBatchIsNotSentAgain(): void
    {
        $id = fabric_scenario(['status' => 400]);
        $seen = new TestHandler();
        $logger = new Logger('app', [$seen]);
        $handler = new MirvoHandler(self::client($id), '/logs', batchSize: 1);
        $logger->pushHandler($handler);
        (new DeliveryReports($logger))->install();
        try {
            $logger->info('first');
            $this->assertTrue(\Mirvo::flush(30.0));   // the report arrives and is logged
            $handler->close();
            $this->assertTrue(\Mirvo::flush(30.0));   // anything the report made would go now
        } finally {
            \Mirvo::onDelivery(null);
        }

        $this->assertSame(1, fabric_count($id));
        $messages = array_map(fn ($r) => $r['message'], $seen->getRecords());
        $this->assertCount(2, $messages, implode("\n", $messages));
        $this->assertSame('first', $messages[0]);
        $this->assertMatchesRegularExpression("#^mirvo: message(?: [0-9a-f-]{36})? to /s/$id/logs was not delivered after 1 attempt\\(s\\): the fabric answered 400$#", $messages[1]);
    }
}
