<?php

declare(strict_types=1);

namespace Mirvo\Messenger;

use Mirvo\DeliveryReports;
use Psr\EventDispatcher\EventDispatcherInterface;
use Psr\Log\LoggerInterface;
use Symfony\Component\Messenger\Exception\InvalidArgumentException;
use Symfony\Component\Messenger\Transport\Serialization\SerializerInterface;
use Symfony\Component\Messenger\Transport\TransportFactoryInterface;
use Symfony\Component\Messenger\Transport\TransportInterface;

/**
 * Transports for DSNs mirvo://[FABRIC_TOKEN:CAPABILITY_TOKEN@]HOST[:PORT]/BASE/PATH?topic=T&mode=sync|async
 * (the fabric at https://HOST[:PORT]/BASE/PATH). Tokens missing from the DSN come from the
 * environment: MIRVO_FABRIC_TOKEN, MIRVO_CAPABILITY_TOKEN. Options (the DSN's query or the
 * transport's options): topic (required), mode (sync), schemas (message class => schema JSON
 * or file). Tagged messenger.transport_factory in a Symfony container. With $events, async
 * transports turn their messages' delivery reports into DeliveryReportEvents, and with
 * $logger they log the undelivered ones.
 */
final class MirvoTransportFactory implements TransportFactoryInterface
{
    private const OPTIONS = ['topic', 'mode', 'schemas'];

    public function __construct(
        private readonly ?LoggerInterface $logger = null,
        private readonly ?EventDispatcherInterface $events = null,
        private ?DeliveryReports $reports = null,
    ) {
    }

    public function supports(string $dsn, array $options): bool
    {
        return str_starts_with($dsn, 'mirvo://');
    }

    public function createTransport(string $dsn, array $options, SerializerInterface $serializer): TransportInterface
    {
        // Never echo the DSN: it may hold the tokens.
        $parts = parse_url($dsn);
        if ($parts === false || ($parts['scheme'] ?? '') !== 'mirvo' || ($parts['host'] ?? '') === '') {
            throw new InvalidArgumentException('the mirvo DSN must look like mirvo://host/base/path?topic=/orders');
        }
        parse_str($parts['query'] ?? '', $query);
        $name = $options['transport_name'] ?? null;
        unset($options['transport_name']);
        $options += $query;
        $unknown = array_diff(array_keys($options), self::OPTIONS);
        if ($unknown !== []) {
            throw new InvalidArgumentException(sprintf('unknown mirvo transport option(s): %s (known: %s)',
                implode(', ', $unknown), implode(', ', self::OPTIONS)));
        }
        $topic = $options['topic'] ?? '';
        if (!is_string($topic) || $topic === '') {
            throw new InvalidArgumentException('the mirvo transport needs a topic (DSN ?topic=/orders or the topic option)');
        }
        $mode = $options['mode'] ?? 'sync';
        if ($mode !== 'sync' && $mode !== 'async') {
            throw new InvalidArgumentException(sprintf('mirvo transport mode "%s": use sync or async', (string) $mode));
        }
        if ($mode === 'async' && !method_exists(\Mirvo::class, 'getLastMessageId')) {
            throw new InvalidArgumentException('mirvo transport mode async needs a mirvo extension with Mirvo::getLastMessageId()');
        }
        $schemas = $options['schemas'] ?? [];
        if (!is_array($schemas)) {
            throw new InvalidArgumentException('the mirvo transport option "schemas" maps message classes to schemas');
        }

        $url = 'https://' . $parts['host'] . (isset($parts['port']) ? ':' . $parts['port'] : '') . ($parts['path'] ?? '');
        $client = new \Mirvo($url,
            self::token($parts['user'] ?? null, 'MIRVO_FABRIC_TOKEN'),
            self::token($parts['pass'] ?? null, 'MIRVO_CAPABILITY_TOKEN'));
        // The fabric takes Avro or text: a serializer of PHP's or Symfony's own would send bytes nobody can read.
        if (!$serializer instanceof MirvoSerializer || $schemas !== []) {
            $serializer = new MirvoSerializer($schemas);
        }
        $reports = null;
        if ($mode === 'async' && ($this->events !== null || $this->logger !== null) && DeliveryReports::supported()) {
            $reports = $this->reports ??= new DeliveryReports($this->logger);
        }
        return new MirvoTransport($client, $topic[0] === '/' ? $topic : '/' . $topic, $serializer,
            $mode === 'async', $this->logger, $reports, $this->events, (string) ($name ?? 'mirvo'));
    }

    private static function token(?string $fromDsn, string $variable): ?string
    {
        if ($fromDsn !== null && $fromDsn !== '') {
            return rawurldecode($fromDsn);
        }
        $value = getenv($variable);
        return $value !== false && $value !== '' ? $value : null;
    }
}
