// Mirvo::encode and Mirvo::decode.
#include "module/php_mirvo.h"

PHP_METHOD(Mirvo, encode)
{
    zend_throw_error(nullptr, "Mirvo::encode() is not implemented yet");
}

PHP_METHOD(Mirvo, decode)
{
    zend_throw_error(nullptr, "Mirvo::decode() is not implemented yet");
}
