--TEST--
A client cannot be serialized or unserialized (it holds tokens and connections a copy would lack), subclasses included
--EXTENSIONS--
mirvo
--FILE--
<?php
class MyClient extends Mirvo {}
foreach ([new Mirvo('https://fabric.example/', 'ft', 'cap'), new MyClient()] as $client) {
    try {
        serialize($client);
        echo "serialized\n";
    } catch (Exception $e) {
        echo get_class($e), ': ', $e->getMessage(), "\n";
    }
}
foreach (['O:5:"Mirvo":0:{}', 'O:8:"MyClient":0:{}'] as $data) {
    try {
        var_dump(unserialize($data));
    } catch (Exception $e) {
        echo get_class($e), ': ', $e->getMessage(), "\n";
    }
}
// Inside other data too: the whole serialize() refuses.
try {
    serialize(['client' => new Mirvo()]);
} catch (Exception $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
?>
--EXPECT--
Exception: Serialization of 'Mirvo' is not allowed
Exception: Serialization of 'MyClient' is not allowed
Exception: Unserialization of 'Mirvo' is not allowed
Exception: Unserialization of 'MyClient' is not allowed
Exception: Serialization of 'Mirvo' is not allowed
