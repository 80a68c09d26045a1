<?php

declare(strict_types=1);

namespace Mirvo\Monolog;

use Mirvo\Internal\Call;
use Mirvo\Internal\Transfer;
use Psr\Log\LoggerInterface;

/**
 * The body of MirvoHandler, shared by its Monolog 2 and Monolog 3 forms: records are kept
 * until $batchSize of them are waiting (or close(), reset()), then sent as one message.
 *
 * @internal
 */
trait SendsLogRecords
{
    private \Mirvo $client;
    private string $topic;
    private string $format;
    private int $batchSize;
    private bool $async;
    /** @var array<string, string> */
    private array $headers;
    private ?LoggerInterface $failureLogger;

    /** @var list<array<string, int|string>> */
    private array $buffer = [];

    /** Set while a batch is sent or its failure reported: records logged meanwhile come from that. */
    private bool $busy = false;

    /** @param array<string, string> $headers */
    private function configure(\Mirvo $client, string $topic, string $format, int $batchSize, bool $async,
                               array $headers, ?LoggerInterface $failureLogger): void
    {
        if ($format !== MirvoHandler::AVRO && $format !== MirvoHandler::JSON) {
            throw new \InvalidArgumentException(sprintf('log format "%s": use avro or json', $format));
        }
        if ($batchSize < 1) {
            throw new \InvalidArgumentException('the batch size is at least 1');
        }
        $this->client = $client;
        $this->topic = $topic;
        $this->format = $format;
        $this->batchSize = $batchSize;
        $this->async = $async;
        $this->headers = $headers;
        $this->failureLogger = $failureLogger;
    }

    /** The shipped schema of a message in the avro format: mirvo.log.LogBatch. */
    public static function schema(): string
    {
        static $schema = null;
        return $schema ??= (string) file_get_contents(__DIR__ . '/log_batch.avsc');
    }

    /** Sends what is buffered. */
    public function flush(): void
    {
        if ($this->buffer === [] || $this->busy) {
            return;
        }
        $records = $this->buffer;
        $this->buffer = [];
        $this->busy = true;
        try {
            $this->sendBatch($records);
        } finally {
            $this->busy = false;
        }
    }

    public function close(): void
    {
        $this->flush();
        parent::close();
    }

    public function reset(): void
    {
        $this->flush();
        parent::reset();
    }

    /** @param array<string, mixed> $record Monolog 2's record, or Monolog 3's as an array */
    private function append(array $record): void
    {
        $formatted = is_array($record['formatted'] ?? null) ? $record['formatted'] : $record;
        $time = $record['datetime'];
        $this->buffer[] = [
            'time' => (int) $time->format('U') * 1000000 + (int) $time->format('u'),
            'channel' => self::text((string) $record['channel']),
            'level' => (int) $record['level'],
            'level_name' => (string) $record['level_name'],
            'message' => self::text((string) $record['message']),
            'context' => self::json($formatted['context'] ?? []),
            'extra' => self::json($formatted['extra'] ?? []),
        ];
        if (count($this->buffer) >= $this->batchSize) {
            $this->flush();
        }
    }

    /** @param list<array<string, int|string>> $records */
    private function sendBatch(array $records): void
    {
        if ($this->format === MirvoHandler::AVRO) {
            [$message, $schema] = [['records' => $records], self::schema()];
        } else {
            $lines = '';
            foreach ($records as $row) {
                $row['time'] = gmdate('Y-m-d\TH:i:s', intdiv($row['time'], 1000000))
                    . sprintf('.%06dZ', $row['time'] % 1000000);
                $row['context'] = json_decode($row['context']);
                $row['extra'] = json_decode($row['extra']);
                $lines .= json_encode($row, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE) . "\n";
            }
            [$message, $schema] = [$lines, null];
        }
        try {
            $call = Call::run(fn () => $this->async
                ? $this->client->sendAsync($this->topic, $message, $schema, $this->headers)
                : $this->client->send($this->topic, $message, $schema, $this->headers));
        } catch (\MirvoException $e) {
            $this->reportFailure(count($records), $e->getMessage(), []);
            return;
        }
        if ($call->result() === false) {
            $this->reportFailure(count($records), $call->refusal(), []);
        } elseif (!$this->async) {
            $transfer = Transfer::after($this->client, (int) $call->result());
            if (!$transfer->delivered()) {
                $this->reportFailure(count($records), $transfer->describe(), $transfer->context());
            }
        }
    }

    /** @param array<string, int|string> $context */
    private function reportFailure(int $count, string $reason, array $context): void
    {
        $line = sprintf('mirvo: %d log record(s) not delivered to %s: %s', $count, $this->topic, $reason);
        if ($this->failureLogger !== null) {
            $this->failureLogger->error($line, ['count' => $count, 'topic' => $this->topic, 'reason' => $reason]
                + $context + [MirvoHandler::REPORT_KEY => true]);
        } else {
            // PHP's own log, never the script's error handler: that may lead back here.
            error_log($line);
        }
    }

    private static function text(string $text): string
    {
        return preg_match('//u', $text) === 1 ? $text
            : (string) json_decode((string) json_encode($text, JSON_INVALID_UTF8_SUBSTITUTE));
    }

    private static function json(mixed $value): string
    {
        $json = json_encode($value, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE
            | JSON_PARTIAL_OUTPUT_ON_ERROR | JSON_PRESERVE_ZERO_FRACTION);
        return $json === false ? '{}' : ($json === '[]' ? '{}' : $json);
    }
}
