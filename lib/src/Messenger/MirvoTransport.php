<?php

declare(strict_types=1);

namespace Mirvo\Messenger;

use Mirvo\DeliveryReports;
use Mirvo\Internal\Call;
use Mirvo\Internal\Transfer;
use Psr\EventDispatcher\EventDispatcherInterface;
use Psr\Log\LoggerInterface;
use Symfony\Component\Messenger\Envelope;
use Symfony\Component\Messenger\Exception\LogicException;
use Symfony\Component\Messenger\Exception\TransportException;
use Symfony\Component\Messenger\Stamp\TransportMessageIdStamp;
use Symfony\Component\Messenger\Transport\Serialization\SerializerInterface;
use Symfony\Component\Messenger\Transport\TransportInterface;

/**
 * Sends each message to one topic of the fabric. `sync`: one POST per message; any failure
 * becomes a Messenger exception, so a worker's retry strategy and failure transport take
 * over (no answer, 408, 425, 429 and 5xx are retried; other answers and refusals are not).
 * `async`: the message joins the extension's delivery queue and is stamped with its id; with
 * $reports, an undelivered one is logged, and with $events too, its delivery report becomes a
 * DeliveryReportEvent (get() polls, as do Mirvo::flush() and the end of the request).
 */
final class MirvoTransport implements TransportInterface
{
    /** Envelopes waiting for their report, oldest first, by message id. */
    private const PENDING_LIMIT = 10000;

    /** @var array<string, Envelope> */
    private array $pending = [];

    public function __construct(
        private readonly \Mirvo $client,
        private readonly string $topic,
        private readonly SerializerInterface $serializer,
        private readonly bool $async = false,
        private readonly ?LoggerInterface $logger = null,
        private readonly ?DeliveryReports $reports = null,
        private readonly ?EventDispatcherInterface $events = null,
        private readonly string $name = 'mirvo',
    ) {
        if ($this->async && $this->reports !== null) {
            $this->events !== null ? $this->reports->listen($this->onReport(...)) : $this->reports->install();
        }
    }

    public function send(Envelope $envelope): Envelope
    {
        try {
            $encoded = $this->serializer->encode($envelope);
        } catch (MessageEncodingFailedException $e) {
            throw $this->fail($e, $envelope);
        }
        $headers = array_filter($encoded['headers'] ?? [], 'is_string');
        $body = $encoded['body'];
        try {
            $call = Call::run(fn () => $this->async
                ? $this->client->sendAsync($this->topic, $body, null, $headers)
                : $this->client->send($this->topic, $body, null, $headers));
        } catch (\MirvoException $e) {
            throw $this->fail(new RefusedMessageException($e->getMessage(), $e->getCode(), $e), $envelope);
        }
        $result = $call->result();
        if ($result === false) {
            // Without a warning the queue was full or no worker could start: that passes.
            $reason = $call->refusal();
            throw $this->fail($this->async && $call->warnings() === []
                ? new TransportException("the message was not queued: $reason")
                : new RefusedMessageException("the message was not sent: $reason"), $envelope);
        }
        if ($this->async) {
            $id = $this->client->getLastMessageId();
            if ($id === null) {
                return $envelope;
            }
            $envelope = $envelope->with(new TransportMessageIdStamp($id));
            if ($this->reports !== null && $this->events !== null) {
                if (count($this->pending) >= self::PENDING_LIMIT) {
                    unset($this->pending[array_key_first($this->pending)]);
                }
                $this->pending[$id] = $envelope;
            }
            return $envelope;
        }
        $transfer = Transfer::after($this->client, (int) $result);
        if (!$transfer->delivered()) {
            $reason = $transfer->describe();
            throw $this->fail($transfer->retryable()
                ? new TransportException($reason, $transfer->status)
                : new RefusedMessageException($reason, $transfer->status), $envelope, $transfer->context());
        }
        $id = $transfer->messageId();
        return $id !== null ? $envelope->with(new TransportMessageIdStamp($id)) : $envelope;
    }

    /** Sends nothing back; in async mode with reports, a worker's call hands over the reports waiting. */
    public function get(): iterable
    {
        if (!$this->async || $this->reports === null) {
            throw new LogicException('the mirvo transport only sends messages; it has none to receive');
        }
        $this->reports->poll(0.0);
        return [];
    }

    public function ack(Envelope $envelope): void
    {
        throw new LogicException('the mirvo transport only sends messages; it has none to acknowledge');
    }

    public function reject(Envelope $envelope): void
    {
        throw new LogicException('the mirvo transport only sends messages; it has none to reject');
    }

    /** @param array<string, mixed> $report */
    private function onReport(array $report): void
    {
        $envelope = $this->pending[$report['id'] ?? ''] ?? null;
        if ($envelope === null) {
            return;   // another transport's message, or one sent before this transport existed
        }
        unset($this->pending[$report['id']]);
        $this->events?->dispatch(new DeliveryReportEvent($envelope, $report, $this->name));
    }

    /** @param array<string, int|string> $context */
    private function fail(\Throwable $e, Envelope $envelope, array $context = []): \Throwable
    {
        $this->logger?->warning('mirvo: {class} was not delivered to {topic}: {reason}', [
            'class' => $envelope->getMessage()::class, 'topic' => $this->topic, 'reason' => $e->getMessage(),
        ] + $context);
        return $e;
    }
}
