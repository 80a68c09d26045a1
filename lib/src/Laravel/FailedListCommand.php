<?php

declare(strict_types=1);

namespace Mirvo\Laravel;

final class FailedListCommand extends FailedToolCommand
{
    protected $signature = 'mirvo:failed';

    protected $description = 'List the messages background delivery gave up on (the spool\'s failed.mq)';

    public function handle(): int
    {
        return $this->runTool(['list']);
    }
}
