<?php
// Turns mirvo.stub.php (the source of the generated arginfo) into a stub for IDEs and static
// analysers: the generator's tags dropped, each constant with the value this build gives it.
// Run with the built module loaded: php -n -d extension=modules/mirvo.so ide-stub.php mirvo.stub.php
$stub = file_get_contents($argv[1]);
$stub = preg_replace('~/\*\*\s*\*\s*@generate-class-entries\s*\*/\s*~', '', $stub);
$stub = preg_replace('~^\s*\* @cvalue .*\n~m', '', $stub);
$stub = preg_replace_callback('~^const (\w+) = UNKNOWN;~m', function ($m) {
    if (!defined($m[1])) {
        fwrite(STDERR, "ide-stub.php: the module does not define $m[1]\n");
        exit(1);
    }
    return "const {$m[1]} = " . var_export(constant($m[1]), true) . ';';
}, $stub);
if (str_contains($stub, 'UNKNOWN')) {
    fwrite(STDERR, "ide-stub.php: a value is left UNKNOWN\n");
    exit(1);
}
echo "<?php\n// mirvo's classes and constants for IDEs and static analysers (not loaded by PHP).\n",
    substr($stub, strlen("<?php\n"));
