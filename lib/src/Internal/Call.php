<?php

declare(strict_types=1);

namespace Mirvo\Internal;

/**
 * One call into the extension with its warnings taken as the call's reasons: they must not
 * reach the application's error handler, which may log them through the very handler or
 * transport that made the call.
 *
 * @internal
 */
final class Call
{
    /** @var list<string> */
    private array $warnings = [];

    private function __construct(private mixed $result)
    {
    }

    /** Runs $call; a MirvoException (misuse) passes through unchanged. */
    public static function run(callable $call): self
    {
        $warnings = [];
        set_error_handler(static function (int $level, string $message) use (&$warnings): bool {
            $warnings[] = $message;
            return true;
        });
        try {
            $self = new self($call());
        } finally {
            restore_error_handler();
        }
        $self->warnings = $warnings;
        return $self;
    }

    public function result(): mixed
    {
        return $this->result;
    }

    /** @return list<string> */
    public function warnings(): array
    {
        return $this->warnings;
    }

    /** Why a call that returned false sent nothing. */
    public function refusal(): string
    {
        return $this->warnings === [] ? 'the extension refused the message' : implode('; ', $this->warnings);
    }
}
