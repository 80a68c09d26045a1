<?php

declare(strict_types=1);

namespace Mirvo\Laravel;

final class FailedRemoveCommand extends FailedToolCommand
{
    protected $signature = 'mirvo:failed:remove {ids* : message IDs, or all}';

    protected $description = 'Drop failed messages for good';

    public function handle(): int
    {
        return $this->runTool(['remove', ...(array) $this->argument('ids')]);
    }
}
