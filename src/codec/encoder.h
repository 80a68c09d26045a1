// The Avro encoder's entry, shared by Mirvo::encode and the send path.
#pragma once

#include "module/php_mirvo.h"

#include <string>

enum class encode_outcome { encoded, failed, invalid_schema };

struct encode_result {
    encode_outcome outcome = encode_outcome::failed;
    zend_string *bytes = nullptr; // the datum when encoded; the caller releases it
    std::string error;            // why the schema is invalid, for "invalid schema: %s"
};

// Encodes the members of an array or object (data) as one Avro datum under the schema
// text. Warnings about the data are raised here; an invalid schema is only reported back,
// so that the caller can raise the fatal error once its own resources are released.
// schema_source: the PHP string holding the text, when there is one (the schema cache then
// finds a string it has seen without reading it).
encode_result encode_avro_record(zval *data, const char *schema, size_t schema_length,
                                 zend_string *schema_source = nullptr);
