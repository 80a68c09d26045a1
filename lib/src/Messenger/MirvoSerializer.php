<?php

declare(strict_types=1);

namespace Mirvo\Messenger;

use Mirvo\Internal\Call;
use Symfony\Component\Messenger\Envelope;
use Symfony\Component\Messenger\Exception\MessageDecodingFailedException;
use Symfony\Component\Messenger\Transport\Serialization\SerializerInterface;

/**
 * Writes a message as one Avro record under the schema named for its class (the transport's
 * `schemas` option first, then an #[AvroSchema] attribute on the class), or, without one, as
 * the string of a Stringable message. The fabric is only written to, so nothing is decoded.
 */
final class MirvoSerializer implements SerializerInterface
{
    /** @var array<class-string, array{string, ?string}> schema text and version per class */
    private array $resolved = [];

    private readonly \Mirvo $codec;

    /**
     * @param array<class-string, string> $schemas schema JSON text or file path per message class
     */
    public function __construct(private readonly array $schemas = [], ?\Mirvo $codec = null)
    {
        $this->codec = $codec ?? new \Mirvo();
    }

    public function encode(Envelope $envelope): array
    {
        $message = $envelope->getMessage();
        [$schema, $version] = $this->schemaFor($message);
        if ($schema === null) {
            if (!$message instanceof \Stringable) {
                throw new MessageEncodingFailedException(sprintf(
                    'no Avro schema for %s (an #[AvroSchema] attribute or the transport\'s "schemas" option), '
                    . 'and it is not Stringable', $message::class));
            }
            return ['body' => (string) $message, 'headers' => []];
        }
        try {
            $call = Call::run(fn () => $this->codec->encode($message, $schema));
        } catch (\MirvoException $e) {
            throw new MessageEncodingFailedException(sprintf('%s cannot be encoded: %s', $message::class,
                $e->getMessage()), 0, $e);
        }
        if ($call->result() === false) {
            throw new MessageEncodingFailedException(sprintf('%s cannot be encoded: %s', $message::class,
                $call->refusal()));
        }
        return ['body' => $call->result(), 'headers' => $version !== null ? ['X-MV-SCHEMA-VERSION' => $version] : []];
    }

    public function decode(array $encodedEnvelope): Envelope
    {
        throw new MessageDecodingFailedException('the mirvo transport only sends messages; it has none to decode');
    }

    /** @return array{?string, ?string} */
    private function schemaFor(object $message): array
    {
        $class = $message::class;
        if (isset($this->resolved[$class])) {
            return $this->resolved[$class];
        }
        $reflection = new \ReflectionClass($message);
        $attribute = ($reflection->getAttributes(AvroSchema::class)[0] ?? null)?->newInstance();
        $given = $this->schemas[$class] ?? $attribute?->schema;
        if ($given === null) {
            return $this->resolved[$class] = [null, null];
        }
        $base = isset($this->schemas[$class]) ? null : dirname((string) $reflection->getFileName());
        return $this->resolved[$class] = [self::schemaText($given, $base, $class), $attribute?->version];
    }

    private static function schemaText(string $given, ?string $base, string $class): string
    {
        $trimmed = ltrim($given);
        if ($trimmed !== '' && ($trimmed[0] === '{' || $trimmed[0] === '"' || $trimmed[0] === '[')) {
            return $given;
        }
        $path = ($base !== null && $given !== '' && $given[0] !== '/') ? $base . '/' . $given : $given;
        $text = is_file($path) ? @file_get_contents($path) : false;
        if ($text === false || $text === '') {
            throw new MessageEncodingFailedException(sprintf('the Avro schema file "%s" of %s cannot be read',
                $path, $class));
        }
        return $text;
    }
}
