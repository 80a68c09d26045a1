<?php

declare(strict_types=1);

// Debian's framework packages (/usr/share/php), the library from this tree, the fabric helpers.
require_once 'Psr/Log/autoload.php';
require_once 'Psr/Container/autoload.php';
require_once 'Symfony/Component/EventDispatcher/autoload.php';
require_once 'Symfony/Component/Messenger/autoload.php';
require_once 'Monolog/autoload.php';
require_once 'Illuminate/autoload.php';
require_once dirname(__DIR__, 3) . '/lib/src/autoload.php';
require_once dirname(__DIR__, 2) . '/transport.inc';
require_once __DIR__ . '/fixtures/messages.php';
