<?php

declare(strict_types=1);

namespace Mirvo\Laravel;

use Illuminate\Console\Command;

/**
 * The mirvo:failed commands: each runs the mirvo-failed tool on the spool directory, its
 * output passed through and its exit status returned.
 */
abstract class FailedToolCommand extends Command
{
    /**
     * @param list<string> $arguments the tool's words after --dir
     * @param array<string, string> $env
     */
    protected function runTool(array $arguments, array $env = []): int
    {
        $config = $this->laravel['config']['mirvo.failed'] ?? [];
        $dir = $config['spool_dir'] ?? null;
        $dir = $dir !== null && $dir !== '' ? (string) $dir : (string) ini_get('mirvo.spool_dir');
        if ($dir === '') {
            $this->error('no spool is set: set mirvo.spool_dir in php.ini or failed.spool_dir in config/mirvo.php');
            return self::FAILURE;
        }
        $tool = $config['tool'] ?? null;
        if ($tool === null || $tool === '') {
            $tool = is_file('/usr/bin/mirvo-failed') ? '/usr/bin/mirvo-failed' : dirname(__DIR__, 3) . '/bin/mirvo-failed';
        }
        $php = $config['php'] ?? null;
        $command = [...($php !== null && $php !== [] ? (array) $php : [PHP_BINARY]), (string) $tool, "--dir=$dir",
            ...$arguments];
        $process = proc_open($command, [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']],
            $pipes, null, $env + getenv());
        if ($process === false) {
            $this->error('mirvo-failed could not be started');
            return self::FAILURE;
        }
        $out = stream_get_contents($pipes[1]);
        $err = stream_get_contents($pipes[2]);
        fclose($pipes[1]);
        fclose($pipes[2]);
        $status = proc_close($process);
        $this->output->write((string) $out);
        if ($err !== '' && $err !== false) {
            $this->output->getErrorStyle()->write($err);
        }
        return $status;
    }
}
