<?php

declare(strict_types=1);

namespace Mirvo\Laravel;

final class FailedRetryCommand extends FailedToolCommand
{
    protected $signature = 'mirvo:failed:retry {ids* : message IDs, or all}';

    protected $description = 'Send failed messages again to the configured fabric; those it takes leave the list';

    public function handle(): int
    {
        $config = $this->laravel['config']['mirvo'];
        if (($config['url'] ?? '') === '') {
            $this->error('no fabric URL: set url in config/mirvo.php (MIRVO_FABRIC_URL)');
            return self::FAILURE;
        }
        // The token goes through the environment: a command line is visible to every user.
        return $this->runTool(['retry', ...(array) $this->argument('ids'), '--url=' . $config['url']],
            ['MIRVO_CAPABILITY_TOKEN' => (string) ($config['capability_token'] ?? '')]);
    }
}
