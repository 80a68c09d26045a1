<?php

declare(strict_types=1);

namespace Mirvo\Messenger;

use Symfony\Component\Messenger\Exception\TransportException;
use Symfony\Component\Messenger\Exception\UnrecoverableExceptionInterface;

/**
 * The fabric or the extension refused the message for good (a 4xx answer, a refused header,
 * misuse): Messenger sends it to the failure transport without retrying.
 */
final class RefusedMessageException extends TransportException implements UnrecoverableExceptionInterface
{
}
