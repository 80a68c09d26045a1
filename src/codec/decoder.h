// The Avro decoder behind Mirvo::decode.
#pragma once

#include "module/php_mirvo.h"

#include <string>

// Reads one Avro datum (all length bytes of message; bytes after the datum are ignored)
// under the schema text and sets the fields of a top-level record as properties of object,
// a new stdClass. Returns false for an invalid schema (its message, "invalid schema: …" or
// "invalid reader schema: …", in invalid when given) or, silently, for a message that does
// not hold a complete datum; the caller then discards the object.
//
// With a reader schema (reader_schema not null), the datum is written under schema and read into
// the reader's shape (schema resolution); a pair that cannot be resolved, or data that cannot be
// read into it, gives a warning saying where, and false. flags: decode_logical_types.
// schema_source and reader_source: the PHP strings holding the texts, when there are (the schema
// cache then finds strings it has seen without reading them).
bool decode_avro_record(const char *message, size_t length, const char *schema, size_t schema_length,
                        const char *reader_schema, size_t reader_length, zend_long flags, zval *object,
                        zend_string *schema_source = nullptr, zend_string *reader_source = nullptr,
                        std::string *invalid = nullptr);

// Timestamps and dates as DateTimeImmutable (UTC), decimals as numeric strings.
constexpr zend_long decode_logical_types = 1;
