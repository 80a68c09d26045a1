<?php

declare(strict_types=1);

namespace Mirvo\Laravel;

final class FailedShowCommand extends FailedToolCommand
{
    protected $signature = 'mirvo:failed:show {id : the message ID from mirvo:failed} {--hex : the body as a hex dump}';

    protected $description = 'Show one failed message: URL, times, reason, header lines and body';

    public function handle(): int
    {
        return $this->runTool(['show', (string) $this->argument('id'), ...($this->option('hex') ? ['--hex'] : [])]);
    }
}
