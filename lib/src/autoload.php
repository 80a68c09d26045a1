<?php

declare(strict_types=1);

// The PSR-4 loader for installs without Composer (the Debian package puts this tree in
// /usr/share/php/Mirvo): require 'Mirvo/autoload.php'. The frameworks bring their own loaders.
spl_autoload_register(static function (string $class): void {
    if (str_starts_with($class, 'Mirvo\\')) {
        $file = __DIR__ . '/' . str_replace('\\', '/', substr($class, 6)) . '.php';
        if (is_file($file)) {
            require $file;
        }
    }
});
