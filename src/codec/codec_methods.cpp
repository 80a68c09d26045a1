// Mirvo::encode and Mirvo::decode.
#include "codec/decoder.h"
#include "codec/encoder.h"

PHP_METHOD(Mirvo, encode)
{
    zval *msg;
    zend_string *schema;
    ZEND_PARSE_PARAMETERS_START(2, 2)
    Z_PARAM_ZVAL(msg)
    Z_PARAM_STR(schema)
    ZEND_PARSE_PARAMETERS_END();
    // Checked here rather than by Z_PARAM_ARRAY_OR_OBJECT, whose message names array alone.
    if (Z_TYPE_P(msg) != IS_ARRAY && Z_TYPE_P(msg) != IS_OBJECT) {
        zend_argument_type_error(1, "must be of type object|array, %s given", zend_zval_type_name(msg));
        RETURN_THROWS();
    }

    // Set in the switch but thrown only after the try block, when result and its std::string have
    // been destroyed.
    zend_string *invalid = nullptr;
    try {
        encode_result result = encode_avro_record(msg, ZSTR_VAL(schema), ZSTR_LEN(schema), schema);
        switch (result.outcome) {
        case encode_outcome::encoded:
            // Hands over the reference held by result.bytes without adding one, so nothing here
            // may release it afterwards.
            RETVAL_STR(result.bytes);
            break;
        case encode_outcome::invalid_schema:
            invalid = zend_strpprintf(0, "invalid schema: %s", result.error.c_str());
            break;
        case encode_outcome::failed:
            RETVAL_FALSE;
            break;
        }
    } catch (const std::exception &) {
        // A C++ exception must not unwind into the engine's C frames, so one such as
        // std::bad_alloc ends here as false.
        RETVAL_FALSE;
    }
    if (invalid) {
        mirvo_throw(MIRVO_INVALID_SCHEMA, ZSTR_VAL(invalid));
        zend_string_release(invalid);
        RETURN_THROWS();
    }
}

PHP_METHOD(Mirvo, decode)
{
    zend_string *msg;
    zend_string *schema;
    zend_string *reader_schema = nullptr;
    zend_long flags = 0;
    ZEND_PARSE_PARAMETERS_START(2, 4)
    Z_PARAM_STR(msg)
    Z_PARAM_STR(schema)
    Z_PARAM_OPTIONAL
    Z_PARAM_STR_OR_NULL(reader_schema)
    Z_PARAM_LONG(flags)
    ZEND_PARSE_PARAMETERS_END();
    // Any bit outside the mask is refused: with the constant at 1, flags of 3 leaves 2 and raises
    // a ValueError.
    if (flags & ~decode_logical_types) {
        zend_argument_value_error(4, "must be 0 or Mirvo::DECODE_LOGICAL_TYPES");
        RETURN_THROWS();
    }
    // An empty reader schema is none, as an empty schema is for send.
    if (reader_schema && ZSTR_LEN(reader_schema) == 0) {
        reader_schema = nullptr;
    }

    // Made before decoding because decode_avro_record fills this object in place. When the
    // schema's root is not a record, the plain decode drops the value it read and the object is
    // returned empty.
    object_init(return_value);
    bool decoded = false;
    zend_string *invalid = nullptr;
    try {
        std::string why;
        decoded = decode_avro_record(ZSTR_VAL(msg), ZSTR_LEN(msg), ZSTR_VAL(schema), ZSTR_LEN(schema),
                                     reader_schema ? ZSTR_VAL(reader_schema) : nullptr,
                                     reader_schema ? ZSTR_LEN(reader_schema) : 0, flags, return_value, schema,
                                     reader_schema, &why);
        // A reason is given only for an invalid schema, which throws. Malformed data and schemas
        // that do not resolve leave it empty and end as false, the latter after a warning.
        if (!decoded && !why.empty()) {
            invalid = zend_string_init(why.data(), why.size(), 0);
        }
    } catch (const std::exception &) {
        decoded = false;
    }
    if (!decoded) {
        // The object may hold the fields decoded before the failure; releasing it frees them too.
        zval_ptr_dtor(return_value);
        ZVAL_NULL(return_value); // the engine releases it once more after a throw
        // As encode does: thrown once the call has released what it held.
        if (invalid) {
            mirvo_throw(MIRVO_INVALID_SCHEMA, ZSTR_VAL(invalid));
            zend_string_release(invalid);
            RETURN_THROWS();
        }
        RETURN_FALSE;
    }
}
