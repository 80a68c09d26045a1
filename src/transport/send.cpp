// Message send: turns send/sendAsync calls into one HTTP POST each.
#include "module/php_mirvo.h"

#include <curl/curl.h>

PHP_METHOD(Mirvo, send)
{
    zend_throw_error(nullptr, "Mirvo::send() is not implemented yet");
}

PHP_METHOD(Mirvo, sendAsync)
{
    zend_throw_error(nullptr, "Mirvo::sendAsync() is not implemented yet");
}

PHP_METHOD(Mirvo, getOnboardingURL)
{
    zend_throw_error(nullptr, "Mirvo::getOnboardingURL() is not implemented yet");
}

void mirvo_transport_startup() {}

void mirvo_transport_shutdown()
{
    curl_global_cleanup();
}
