// The client's own methods: construction, destruction and the accessors for what the last
// synchronous transfers captured.
#include "module/php_mirvo.h"
#include "transport/async/record.h"

// Stores a non-empty argument, replacing an earlier value; an empty or absent one keeps it.
static void store_text(zend_string *&field, zend_string *value)
{
    if (value && ZSTR_LEN(value) > 0) {
        mirvo_release_text(field);
        // Adds a reference instead of copying the bytes, so the field shares the caller's string
        // and has to be released, not freed.
        field = zend_string_copy(value);
    }
}

// Callable again on a live object: arguments left out, null or empty keep the earlier values.
PHP_METHOD(Mirvo, __construct)
{
    zend_string *fabric_url = nullptr;
    zend_string *fabric_token = nullptr;
    zend_string *capability_token = nullptr;

    ZEND_PARSE_PARAMETERS_START(0, 3)
        Z_PARAM_OPTIONAL
        Z_PARAM_STR_OR_NULL(fabric_url)
        Z_PARAM_STR_OR_NULL(fabric_token)
        Z_PARAM_STR_OR_NULL(capability_token)
    ZEND_PARSE_PARAMETERS_END();

    mirvo_object *client = Z_MIRVO_P(ZEND_THIS);

    if (fabric_url && ZSTR_LEN(fabric_url) > 0) {
        // Only '/' is stripped, and never the first character: '/' stays '/'.
        size_t end = ZSTR_LEN(fabric_url);
        // For "ab//" end goes 4, 3, 2 and "ab" is kept; for "//" it stops at 1.
        while (end > 1 && ZSTR_VAL(fabric_url)[end - 1] == '/') {
            --end;
        }
        mirvo_release_text(client->fabric_url);
        // A shortened text needs a string of its own, unlike the tokens, which are shared whole.
        client->fabric_url = zend_string_init(ZSTR_VAL(fabric_url), end, 0);
    }
    store_text(client->fabric_token, fabric_token);
    store_text(client->capability_token, capability_token);

    // Written on each construction, so these two replace defaults that a subclass redeclares.
    zend_update_property_bool(mirvo_ce, Z_OBJ_P(ZEND_THIS), ZEND_STRL("__debug"), 0);
    zend_update_property_long(mirvo_ce, Z_OBJ_P(ZEND_THIS), ZEND_STRL("__sslchecks"), 3);
}

// Releases the three texts only; the captured response, info and debug output stay in the object.
PHP_METHOD(Mirvo, __destruct)
{
    ZEND_PARSE_PARAMETERS_NONE();

    mirvo_object *client = Z_MIRVO_P(ZEND_THIS);
    mirvo_release_text(client->fabric_url);
    mirvo_release_text(client->fabric_token);
    mirvo_release_text(client->capability_token);
}

// A null data pointer gives null, while a buffer written with zero bytes gives an empty string.
// The result is a copy, independent of later appends. The RETURN macros need the parameter name
// return_value.
static void return_capture(zval *return_value, const capture_buffer &buffer)
{
    if (buffer.data) {
        RETURN_STRINGL(buffer.data, buffer.length);
    }
    RETURN_NULL();
}

PHP_METHOD(Mirvo, getLastResponse)
{
    ZEND_PARSE_PARAMETERS_NONE();
    return_capture(return_value, Z_MIRVO_P(ZEND_THIS)->response_body);
}

PHP_METHOD(Mirvo, getDebugOutput)
{
    ZEND_PARSE_PARAMETERS_NONE();
    return_capture(return_value, Z_MIRVO_P(ZEND_THIS)->debug_output);
}

PHP_METHOD(Mirvo, getLastResponseInfo)
{
    ZEND_PARSE_PARAMETERS_NONE();
    mirvo_object *client = Z_MIRVO_P(ZEND_THIS);
    if (Z_TYPE(client->response_info) == IS_ARRAY) {
        // Shares the array by reference count; a script that changes its result gets a separate
        // copy.
        RETURN_COPY(&client->response_info);
    }
    RETURN_FALSE;
}

PHP_METHOD(Mirvo, getLastMessageId)
{
    ZEND_PARSE_PARAMETERS_NONE();
    const mirvo_object *client = Z_MIRVO_P(ZEND_THIS);
    if (!client->has_last_message_id) {
        RETURN_NULL();
    }
    message_id id;
    memcpy(id.bytes, client->last_message_id, sizeof id.bytes);
    char text[message_id_text_length + 1];
    format_message_id(id, text);
    // The length is passed explicitly, so the extra byte of text is not part of the result.
    RETURN_STRINGL(text, message_id_text_length);
}
