<?php

declare(strict_types=1);

namespace Mirvo;

use Psr\Log\LoggerInterface;

/**
 * The delivery reports of this thread's sendAsync messages, shared by whatever wants them:
 * the extension takes one callback per thread (Mirvo::onDelivery), this object is that
 * callback and hands each report to its listeners. A report that says "not delivered" is
 * also logged to $logger at warning level. Reports arrive on poll(), Mirvo::flush() and at
 * the end of the request.
 */
final class DeliveryReports
{
    /** Marks the records of these reports (MirvoHandler::REPORT_KEY): a MirvoHandler never sends them. */
    public const CONTEXT_KEY = 'mirvo_report';

    /** @var list<callable(array<string, mixed>): void> */
    private array $listeners = [];

    private bool $installed = false;

    public function __construct(private readonly ?LoggerInterface $logger = null)
    {
    }

    public static function supported(): bool
    {
        return method_exists(\Mirvo::class, 'onDelivery') && method_exists(\Mirvo::class, 'poll');
    }

    /** Makes this object the thread's delivery-report callback (replacing any other). */
    public function install(): void
    {
        if (!self::supported()) {
            throw new \LogicException('delivery reports need a mirvo extension with Mirvo::onDelivery() and Mirvo::poll()');
        }
        if (!$this->installed) {
            \Mirvo::onDelivery($this->deliver(...));
            $this->installed = true;
        }
    }

    /** @param callable(array<string, mixed>): void $listener */
    public function listen(callable $listener): void
    {
        $this->install();
        $this->listeners[] = $listener;
    }

    /** Hands over the reports waiting, after waiting up to $timeout seconds for one. */
    public function poll(float $timeout = 0.0): int
    {
        $this->install();
        return \Mirvo::poll($timeout);
    }

    /** @param array<string, mixed> $report */
    private function deliver(array $report): void
    {
        if ($this->logger !== null && !($report['delivered'] ?? false)) {
            $id = (string) ($report['id'] ?? '');
            $topic = (string) ($report['topic'] ?? '');
            $attempts = (int) ($report['attempts'] ?? 0);
            $reason = self::reason($report);
            $this->logger->warning(sprintf('mirvo: message%s to %s was not delivered after %d attempt(s): %s',
                $id !== '' ? " $id" : '', $topic, $attempts, $reason), [
                'id' => $id, 'topic' => $topic, 'attempts' => $attempts, 'reason' => $reason,
                'url' => $report['url'] ?? '', 'status' => $report['status'] ?? 0,
                'curl_errno' => $report['curl_errno'] ?? 0, 'curl_error' => $report['curl_error'] ?? '',
                self::CONTEXT_KEY => true,
            ]);
        }
        foreach ($this->listeners as $listener) {
            $listener($report);
        }
    }

    /** @param array<string, mixed> $report */
    public static function reason(array $report): string
    {
        $status = (int) ($report['status'] ?? 0);
        if ($status !== 0) {
            return "the fabric answered $status";
        }
        $errno = (int) ($report['curl_errno'] ?? 0);
        return $errno !== 0 ? sprintf('%s (curl error %d)', $report['curl_error'] ?? '', $errno) : 'no answer';
    }
}
