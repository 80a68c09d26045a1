<?php

declare(strict_types=1);

namespace Mirvo\Messenger;

use Mirvo\DeliveryReports;
use Symfony\Component\EventDispatcher\EventSubscriberInterface;
use Symfony\Component\Messenger\Exception\TransportException;
use Symfony\Component\Messenger\Stamp\ErrorDetailsStamp;
use Symfony\Component\Messenger\Stamp\SentToFailureTransportStamp;
use Symfony\Component\Messenger\Transport\Sender\SenderInterface;

/**
 * Hands a message the async transport could not deliver to a failure transport, as
 * Messenger does with a message whose handling failed: messenger:failed:show lists it and
 * messenger:failed:retry sends it through the mirvo transport again.
 */
final class SendUndeliveredMessageToFailureTransportListener implements EventSubscriberInterface
{
    public function __construct(private readonly SenderInterface $failureSender)
    {
    }

    public static function getSubscribedEvents(): array
    {
        return [DeliveryReportEvent::class => 'onDeliveryReport'];
    }

    public function onDeliveryReport(DeliveryReportEvent $event): void
    {
        if ($event->isDelivered()) {
            return;
        }
        $report = $event->getReport();
        $this->failureSender->send($event->getEnvelope()->with(
            new SentToFailureTransportStamp($event->getTransportName()),
            new ErrorDetailsStamp(TransportException::class, (int) ($report['status'] ?? 0),
                sprintf('%s (%d attempt(s) to %s)', DeliveryReports::reason($report), (int) ($report['attempts'] ?? 0),
                    (string) ($report['url'] ?? ''))),
        ));
    }
}
