<?php

declare(strict_types=1);

namespace Mirvo\Messenger;

use Symfony\Component\Messenger\Exception\LogicException;
use Symfony\Component\Messenger\Exception\UnrecoverableExceptionInterface;

/** The message cannot be written as an Avro record or a string; retrying cannot change that. */
final class MessageEncodingFailedException extends LogicException implements UnrecoverableExceptionInterface
{
}
