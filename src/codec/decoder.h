// The Avro decoder behind Mirvo::decode.
#pragma once

#include "module/php_mirvo.h"

// Reads one Avro datum (all length bytes of message; bytes after the datum are ignored)
// under the schema text and sets the fields of a top-level record as properties of object,
// a new stdClass. Returns false, silently, for an invalid schema or a message that does
// not hold a complete datum; the caller then discards the object.
bool decode_avro_record(const char *message, size_t length, const char *schema, size_t schema_length,
                        zval *object);
