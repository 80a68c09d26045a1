/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: ba1c54c258514d9a70b62b10623756522d4e2b23 */

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Mirvo___construct, 0, 0, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, fabric_url, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, fabric_token, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, capability_token, IS_STRING, 1, "null")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfo_class_Mirvo_send, 0, 2, MAY_BE_LONG|MAY_BE_FALSE)
	ZEND_ARG_TYPE_INFO(0, topic, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, message, IS_MIXED, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, schema, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, headers, IS_ARRAY, 0, "[]")
ZEND_END_ARG_INFO()

#define arginfo_class_Mirvo_sendAsync arginfo_class_Mirvo_send

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Mirvo_flush, 0, 0, _IS_BOOL, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, timeout, IS_DOUBLE, 0, "30.0")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Mirvo_onDelivery, 0, 1, IS_VOID, 0)
	ZEND_ARG_TYPE_INFO(0, callback, IS_CALLABLE, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Mirvo_poll, 0, 0, IS_LONG, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, timeout, IS_DOUBLE, 0, "0.0")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Mirvo_asyncStats, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfo_class_Mirvo_encode, 0, 2, MAY_BE_STRING|MAY_BE_FALSE)
	ZEND_ARG_TYPE_MASK(0, msg, MAY_BE_ARRAY|MAY_BE_OBJECT, NULL)
	ZEND_ARG_TYPE_INFO(0, schema, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_OBJ_TYPE_MASK_EX(arginfo_class_Mirvo_decode, 0, 2, stdClass, MAY_BE_FALSE)
	ZEND_ARG_TYPE_INFO(0, msg, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, schema, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, reader_schema, IS_STRING, 1, "null")
	ZEND_ARG_TYPE_INFO_WITH_DEFAULT_VALUE(0, flags, IS_LONG, 0, "0")
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_class_Mirvo_getLastResponse, 0, 0, IS_STRING, 1)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfo_class_Mirvo_getLastResponseInfo, 0, 0, MAY_BE_ARRAY|MAY_BE_FALSE)
ZEND_END_ARG_INFO()

#define arginfo_class_Mirvo_getDebugOutput arginfo_class_Mirvo_getLastResponse

#define arginfo_class_Mirvo_getLastMessageId arginfo_class_Mirvo_getLastResponse

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_MASK_EX(arginfo_class_Mirvo_getOnboardingURL, 0, 2, MAY_BE_STRING|MAY_BE_FALSE|MAY_BE_NULL)
	ZEND_ARG_TYPE_INFO(0, capability_name, IS_STRING, 0)
	ZEND_ARG_TYPE_INFO(0, agreement_url, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_class_Mirvo___destruct, 0, 0, 0)
ZEND_END_ARG_INFO()


ZEND_METHOD(Mirvo, __construct);
/* The #define above gives sendAsync the argument description of send, so changing send's
   parameters or return type changes both. These declarations name the same C functions that
   PHP_METHOD defines in the .cpp files, which lets the table below take their addresses. */
ZEND_METHOD(Mirvo, send);
ZEND_METHOD(Mirvo, sendAsync);
ZEND_METHOD(Mirvo, flush);
ZEND_METHOD(Mirvo, onDelivery);
ZEND_METHOD(Mirvo, poll);
ZEND_METHOD(Mirvo, asyncStats);
ZEND_METHOD(Mirvo, encode);
ZEND_METHOD(Mirvo, decode);
ZEND_METHOD(Mirvo, getLastResponse);
ZEND_METHOD(Mirvo, getLastResponseInfo);
ZEND_METHOD(Mirvo, getDebugOutput);
ZEND_METHOD(Mirvo, getLastMessageId);
ZEND_METHOD(Mirvo, getOnboardingURL);
ZEND_METHOD(Mirvo, __destruct);


/* The engine reads entries until the empty one written by ZEND_FE_END, so that one must stay last.
   The four methods flagged ZEND_ACC_STATIC are called without an object: their bodies have no
   ZEND_THIS to turn into a mirvo_object. */
static const zend_function_entry class_Mirvo_methods[] = {
	ZEND_ME(Mirvo, __construct, arginfo_class_Mirvo___construct, ZEND_ACC_PUBLIC)
	ZEND_ME(Mirvo, send, arginfo_class_Mirvo_send, ZEND_ACC_PUBLIC)
	ZEND_ME(Mirvo, sendAsync, arginfo_class_Mirvo_sendAsync, ZEND_ACC_PUBLIC)
	ZEND_ME(Mirvo, flush, arginfo_class_Mirvo_flush, ZEND_ACC_PUBLIC|ZEND_ACC_STATIC)
	ZEND_ME(Mirvo, onDelivery, arginfo_class_Mirvo_onDelivery, ZEND_ACC_PUBLIC|ZEND_ACC_STATIC)
	ZEND_ME(Mirvo, poll, arginfo_class_Mirvo_poll, ZEND_ACC_PUBLIC|ZEND_ACC_STATIC)
	ZEND_ME(Mirvo, asyncStats, arginfo_class_Mirvo_asyncStats, ZEND_ACC_PUBLIC|ZEND_ACC_STATIC)
	ZEND_ME(Mirvo, encode, arginfo_class_Mirvo_encode, ZEND_ACC_PUBLIC)
	ZEND_ME(Mirvo, decode, arginfo_class_Mirvo_decode, ZEND_ACC_PUBLIC)
	ZEND_ME(Mirvo, getLastResponse, arginfo_class_Mirvo_getLastResponse, ZEND_ACC_PUBLIC)
	ZEND_ME(Mirvo, getLastResponseInfo, arginfo_class_Mirvo_getLastResponseInfo, ZEND_ACC_PUBLIC)
	ZEND_ME(Mirvo, getDebugOutput, arginfo_class_Mirvo_getDebugOutput, ZEND_ACC_PUBLIC)
	ZEND_ME(Mirvo, getLastMessageId, arginfo_class_Mirvo_getLastMessageId, ZEND_ACC_PUBLIC)
	ZEND_ME(Mirvo, getOnboardingURL, arginfo_class_Mirvo_getOnboardingURL, ZEND_ACC_PUBLIC)
	ZEND_ME(Mirvo, __destruct, arginfo_class_Mirvo___destruct, ZEND_ACC_PUBLIC)
	ZEND_FE_END
};


/* Holds the end marker alone: the class adds no methods of its own and has just those inherited
   from the parent passed at registration. */
static const zend_function_entry class_MirvoException_methods[] = {
	ZEND_FE_END
};

/* The parameter must keep the name module_number: it seems unused, but the
   REGISTER_STRING_CONSTANT macros refer to it by that name when they expand. */
static void register_mirvo_symbols(int module_number)
{
	/* CONST_PERSISTENT keeps the constant when a request ends; without it the engine would drop it
	   after the first request that the process serves. */
	REGISTER_STRING_CONSTANT("MIRVO_FABRIC_PRODUCTION", MIRVO_FABRIC_PRODUCTION_URL, CONST_PERSISTENT);
	REGISTER_STRING_CONSTANT("MIRVO_FABRIC_SANDBOX", MIRVO_FABRIC_SANDBOX_URL, CONST_PERSISTENT);
}

/* Registration has to come first, since constants and properties are declared on the entry it
   returns. The strings made here are persistent (the last argument, 1) because an internal class
   outlives every request, while request memory does not. */
static zend_class_entry *register_class_Mirvo(void)
{
	zend_class_entry ce, *class_entry;

	INIT_CLASS_ENTRY(ce, "Mirvo", class_Mirvo_methods);
	/* The engine copies ce into an entry of its own, so the one on the stack may go away; from
	   here on only class_entry is the class. NULL means that it has no parent. */
	class_entry = zend_register_internal_class_ex(&ce, NULL);
	/* Makes serialize() and unserialize() throw for this class, whose native state in mirvo_object
	   they would not carry. The flag is OR-ed in so that those set by registration survive. */
	class_entry->ce_flags |= ZEND_ACC_NOT_SERIALIZABLE;

	/* A bit for the flags argument of decode, which refuses bits outside its own
	   decode_logical_types mask; the two values have to agree or scripts passing this constant get
	   a ValueError. */
	zval const_DECODE_LOGICAL_TYPES_value;
	ZVAL_LONG(&const_DECODE_LOGICAL_TYPES_value, 1);
	/* sizeof counts the terminating zero, which a zend_string's length leaves out: 21 - 1 = 20
	   characters here. */
	zend_string *const_DECODE_LOGICAL_TYPES_name = zend_string_init_interned("DECODE_LOGICAL_TYPES", sizeof("DECODE_LOGICAL_TYPES") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_DECODE_LOGICAL_TYPES_name, &const_DECODE_LOGICAL_TYPES_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_DECODE_LOGICAL_TYPES_name);

	zval property___debug_default_value;
	ZVAL_FALSE(&property___debug_default_value);
	/* This string is ours until the release below; the class keeps its own reference, so each name
	   is released exactly once after its declaration. */
	zend_string *property___debug_name = zend_string_init("__debug", sizeof("__debug") - 1, 1);
	/* The type mask makes the engine check writes from scripts: a value that cannot become a bool
	   raises a TypeError instead of being stored. */
	zend_declare_typed_property(class_entry, property___debug_name, &property___debug_default_value, ZEND_ACC_PUBLIC, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_BOOL));
	zend_string_release(property___debug_name);

	zval property___sslchecks_default_value;
	/* The constructor in client.cpp writes the same 3 again, so a new default has to be changed in
	   both places. */
	ZVAL_LONG(&property___sslchecks_default_value, 3);
	zend_string *property___sslchecks_name = zend_string_init("__sslchecks", sizeof("__sslchecks") - 1, 1);
	zend_declare_typed_property(class_entry, property___sslchecks_name, &property___sslchecks_default_value, ZEND_ACC_PUBLIC, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_LONG));
	zend_string_release(property___sslchecks_name);

	zval property___timeout_default_value;
	/* An explicit null matters for a typed property: left undefined, it would count as
	   uninitialized and reading it would throw. The constructor does not write this one, so a
	   default redeclared in a subclass survives, unlike those of __debug and __sslchecks. */
	ZVAL_NULL(&property___timeout_default_value);
	zend_string *property___timeout_name = zend_string_init("__timeout", sizeof("__timeout") - 1, 1);
	/* Two bits are allowed, float and null, so native code has to test for null before it takes
	   the value as a double. An int assigned by a script is stored as a float. */
	zend_declare_typed_property(class_entry, property___timeout_name, &property___timeout_default_value, ZEND_ACC_PUBLIC, NULL, (zend_type) ZEND_TYPE_INIT_MASK(MAY_BE_DOUBLE|MAY_BE_NULL));
	zend_string_release(property___timeout_name);

	return class_entry;
}

/* The parent must already be registered, because inheritance is carried out during the
   registration call. With a null parent the class would be a root class, which PHP cannot throw. */
static zend_class_entry *register_class_MirvoException(zend_class_entry *class_entry_Exception)
{
	zend_class_entry ce, *class_entry;

	INIT_CLASS_ENTRY(ce, "MirvoException", class_MirvoException_methods);
	class_entry = zend_register_internal_class_ex(&ce, class_entry_Exception);

	/* The codes start at 1, which leaves 0, the default code of PHP's own exceptions, without a
	   meaning here. Scripts can see these numbers, so renumbering them breaks comparisons with
	   literal values. */
	zval const_URL_NOT_SET_value;
	ZVAL_LONG(&const_URL_NOT_SET_value, 1);
	zend_string *const_URL_NOT_SET_name = zend_string_init_interned("URL_NOT_SET", sizeof("URL_NOT_SET") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_URL_NOT_SET_name, &const_URL_NOT_SET_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_URL_NOT_SET_name);

	zval const_NOT_A_RECORD_value;
	ZVAL_LONG(&const_NOT_A_RECORD_value, 2);
	zend_string *const_NOT_A_RECORD_name = zend_string_init_interned("NOT_A_RECORD", sizeof("NOT_A_RECORD") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_NOT_A_RECORD_name, &const_NOT_A_RECORD_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_NOT_A_RECORD_name);

	zval const_INVALID_SCHEMA_value;
	ZVAL_LONG(&const_INVALID_SCHEMA_value, 3);
	zend_string *const_INVALID_SCHEMA_name = zend_string_init_interned("INVALID_SCHEMA", sizeof("INVALID_SCHEMA") - 1, 1);
	zend_declare_class_constant_ex(class_entry, const_INVALID_SCHEMA_name, &const_INVALID_SCHEMA_value, ZEND_ACC_PUBLIC, NULL);
	zend_string_release(const_INVALID_SCHEMA_name);

	return class_entry;
}
