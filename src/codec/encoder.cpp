// Avro encoding of PHP arrays and objects.
#include "codec/encoder.h"

encode_result encode_avro_record(zval *data, const char *schema, size_t schema_length)
{
    encode_result result;
    result.outcome = encode_outcome::failed;
    return result;
}
