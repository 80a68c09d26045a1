<?php
// Symfony Messenger with the mirvo transport: a bus routes OrderPlaced to the fabric, written
// as an Avro record under the schema its attribute names. Against the local developer fabric:
//   tools/fabric/dev.sh &      (prints every message it gets)
//   php -d extension=mirvo -d mirvo.cafile=build/fabric/certs/ca.pem examples/messenger.php
// MIRVO_FABRIC_URL moves it (default: the developer fabric, https://127.0.0.1:18441/fabric).

declare(strict_types=1);

namespace Shop;

require_once 'Symfony/Component/Messenger/autoload.php';   // Debian's php-symfony-messenger
require_once stream_resolve_include_path('Mirvo/autoload.php') ?: __DIR__ . '/../lib/src/autoload.php';

use Mirvo\Messenger\AvroSchema;
use Mirvo\Messenger\MirvoTransportFactory;
use Symfony\Component\Messenger\Handler\HandlersLocator;
use Symfony\Component\Messenger\MessageBus;
use Symfony\Component\Messenger\Middleware\HandleMessageMiddleware;
use Symfony\Component\Messenger\Middleware\SendMessageMiddleware;
use Symfony\Component\Messenger\Stamp\TransportMessageIdStamp;
use Symfony\Component\Messenger\Transport\Sender\SendersLocator;
use Symfony\Component\Messenger\Transport\Serialization\PhpSerializer;
use Symfony\Component\Messenger\Transport\TransportFactory;

#[AvroSchema('schemas/orders.avsc', version: '1.0.0')]
final class OrderPlaced
{
    public function __construct(
        public string $order_id,
        public string $merchant_id,
        public int $amount_cents,
        public string $currency = 'EUR',
        public int $quantity = 1,
        public float $unit_price = 19.99,
        public bool $gift = false,
        public ?string $note = null,
        public float $weight = 0.5,
        public int $created_at = 0,
    ) {
        $this->created_at = $this->created_at ?: time();
    }
}

/** A tiny PSR-11 locator; a Symfony container gives Messenger its own. */
final class Senders implements \Psr\Container\ContainerInterface
{
    public function __construct(private array $senders)
    {
    }

    public function get(string $id): mixed
    {
        return $this->senders[$id];
    }

    public function has(string $id): bool
    {
        return isset($this->senders[$id]);
    }
}

$fabric = parse_url(rtrim(getenv('MIRVO_FABRIC_URL') ?: 'https://127.0.0.1:18441/fabric', '/'));
$dsn = sprintf('mirvo://%s:%d%s?topic=/orders&mode=sync', $fabric['host'], $fabric['port'] ?? 443, $fabric['path'] ?? '');
putenv('MIRVO_CAPABILITY_TOKEN=cap-token-0123456789abcdef');   // or in the DSN's user info

// What framework.messenger.transports.mirvo does in a Symfony application.
$transport = (new TransportFactory([new MirvoTransportFactory()]))->createTransport($dsn, [], new PhpSerializer());
$bus = new MessageBus([
    new SendMessageMiddleware(new SendersLocator([OrderPlaced::class => ['mirvo']], new Senders(['mirvo' => $transport]))),
    new HandleMessageMiddleware(new HandlersLocator([])),
]);

$envelope = $bus->dispatch(new OrderPlaced('ord-123457', 'm-42', 1999));
$id = $envelope->last(TransportMessageIdStamp::class)?->getId();
echo 'OrderPlaced sent to ', $dsn, $id !== null ? "; the fabric's id: $id" : '', "\n";
