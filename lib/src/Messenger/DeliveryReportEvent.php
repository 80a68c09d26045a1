<?php

declare(strict_types=1);

namespace Mirvo\Messenger;

use Symfony\Component\Messenger\Envelope;

/**
 * What became of a message an async mirvo transport queued: dispatched on the Messenger event
 * dispatcher when its delivery report arrives (the worker polls, Mirvo::flush(), the end of
 * the request). $report is the extension's: id, topic, url, status, curl_errno, curl_error,
 * attempts, seconds, delivered.
 */
final class DeliveryReportEvent
{
    /** @param array<string, mixed> $report */
    public function __construct(
        private readonly Envelope $envelope,
        private readonly array $report,
        private readonly string $transportName,
    ) {
    }

    public function getEnvelope(): Envelope
    {
        return $this->envelope;
    }

    /** @return array<string, mixed> */
    public function getReport(): array
    {
        return $this->report;
    }

    public function getTransportName(): string
    {
        return $this->transportName;
    }

    public function isDelivered(): bool
    {
        return (bool) ($this->report['delivered'] ?? false);
    }
}
