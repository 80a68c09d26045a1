<?php

declare(strict_types=1);

namespace Mirvo\Monolog;

use Monolog\Formatter\FormatterInterface;
use Monolog\Formatter\NormalizerFormatter;
use Monolog\Handler\AbstractProcessingHandler;
use Monolog\Logger;
use Monolog\LogRecord;
use Psr\Log\LoggerInterface;

// Monolog 3 passes LogRecord objects where Monolog 2 passes arrays; the signatures cannot
// be shared, so the class has one form per API around one trait.
if (Logger::API >= 3) {
    /**
     * Logs to a topic of the fabric: records as mirvo.log.LogBatch Avro messages
     * (log_batch.avsc) or as JSON text, one line per record; $batchSize records per message,
     * the rest sent by close(), reset() or flush(). Failures go to $failureLogger (else PHP's
     * error log); records logged while a batch is sent or reported, and failure reports
     * (context key REPORT_KEY), are not taken.
     */
    final class MirvoHandler extends AbstractProcessingHandler
    {
        use SendsLogRecords;

        public const AVRO = 'avro';
        public const JSON = 'json';
        /** In the context of failure reports: sending them to the fabric could feed back. */
        public const REPORT_KEY = 'mirvo_report';

        /** @param array<string, string> $headers */
        public function __construct(\Mirvo $client, string $topic, string $format = self::AVRO, int $batchSize = 100,
                                    bool $async = true, array $headers = [], ?LoggerInterface $failureLogger = null,
                                    int|string|\Monolog\Level $level = \Monolog\Level::Debug, bool $bubble = true)
        {
            parent::__construct($level, $bubble);
            $this->configure($client, $topic, $format, $batchSize, $async, $headers, $failureLogger);
        }

        public function handle(LogRecord $record): bool
        {
            return $this->busy || isset($record->context[self::REPORT_KEY]) ? false : parent::handle($record);
        }

        protected function write(LogRecord $record): void
        {
            $this->append(['formatted' => $record->formatted] + $record->toArray());
        }

        protected function getDefaultFormatter(): FormatterInterface
        {
            return new NormalizerFormatter();
        }
    }
} else {
    /**
     * Logs to a topic of the fabric: records as mirvo.log.LogBatch Avro messages
     * (log_batch.avsc) or as JSON text, one line per record; $batchSize records per message,
     * the rest sent by close(), reset() or flush(). Failures go to $failureLogger (else PHP's
     * error log); records logged while a batch is sent or reported, and failure reports
     * (context key REPORT_KEY), are not taken.
     */
    final class MirvoHandler extends AbstractProcessingHandler
    {
        use SendsLogRecords;

        public const AVRO = 'avro';
        public const JSON = 'json';
        /** In the context of failure reports: sending them to the fabric could feed back. */
        public const REPORT_KEY = 'mirvo_report';

        /**
         * @param array<string, string> $headers
         * @param int|string $level
         */
        public function __construct(\Mirvo $client, string $topic, string $format = self::AVRO, int $batchSize = 100,
                                    bool $async = true, array $headers = [], ?LoggerInterface $failureLogger = null,
                                    $level = Logger::DEBUG, bool $bubble = true)
        {
            parent::__construct($level, $bubble);
            $this->configure($client, $topic, $format, $batchSize, $async, $headers, $failureLogger);
        }

        public function handle(array $record): bool
        {
            return $this->busy || isset($record['context'][self::REPORT_KEY]) ? false : parent::handle($record);
        }

        protected function write(array $record): void
        {
            $this->append($record);
        }

        protected function getDefaultFormatter(): FormatterInterface
        {
            return new NormalizerFormatter();
        }
    }
}
