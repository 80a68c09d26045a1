<?php
// A first look at the mirvo extension: the module, its constants and a configured client.

$fabric = getenv('MIRVO_FABRIC_URL') ?: MIRVO_FABRIC_SANDBOX;

echo "mirvo ", phpversion('mirvo'), "\n";
(new ReflectionExtension('mirvo'))->info();
echo "\nproduction fabric: ", MIRVO_FABRIC_PRODUCTION, "\n";
echo "sandbox fabric:    ", MIRVO_FABRIC_SANDBOX, "\n\n";

$client = new Mirvo($fabric, 'fabric-token', 'capability-token');
echo "a client for $fabric:\n";
var_dump($client);
