<?php

declare(strict_types=1);

namespace Mirvo\Messenger;

/**
 * The Avro schema a message class is written under: its JSON text, or the path of a schema
 * file (relative paths are taken from the directory of the class's file). $version, when
 * given, is sent as the message's X-MV-SCHEMA-VERSION.
 */
#[\Attribute(\Attribute::TARGET_CLASS)]
final class AvroSchema
{
    public function __construct(
        public readonly string $schema,
        public readonly ?string $version = null,
    ) {
    }
}
