// Logical types: PHP values (DateTimeInterface, DateInterval, numeric strings) to and from the
// underlying Avro values, exactly: integer arithmetic throughout, no floating point.
#pragma once

#include "codec/schema.h"

#include <string>

namespace mirvo_codec {

enum class conversion {
    done,
    not_applicable, // the value is not of the logical type's own PHP kind: encode the usual way
    refused,        // the value is of that kind but cannot be represented; why says so
};

// Whether the object is the PHP kind that the logical type takes (a union's branch choice).
bool takes_object(logical annotation, zval *object);

// Timestamps and local timestamps (millis, micros), dates and times of day (the wall clock of the
// value, as for local timestamps) from a DateTimeInterface.
conversion datetime_to_long(zval *value, logical annotation, int64_t &out, std::string &why);

// A decimal from a numeric string or an int: the unscaled value at the node's scale, as
// big-endian two's complement; for bytes as few bytes as hold it with its sign bit, for a
// fixed sign-extended to its size. Everything else is refused.
struct decimal_bytes {
    char small[24]; // most decimals fit here
    std::string large;
    size_t size = 0;
    const char *data() const { return size <= sizeof small ? small : large.data(); }
};
conversion decimal_to_bytes(zval *value, const schema_node *node, decimal_bytes &out, std::string &why);

// 8-4-4-4-12 hexadecimal digits, either case.
bool is_canonical_uuid(const char *text, size_t length);

// A duration from a DateInterval: months, days and milliseconds, little-endian uint32 each.
conversion interval_to_duration(zval *value, unsigned char out[12], std::string &why);

// Decoding with PHP types: DateTimeImmutable in UTC for timestamps, local timestamps (their
// wall-clock time) and dates; false when the date extension refuses the instant.
bool long_to_datetime(int64_t value, logical annotation, zval *out);
// The unscaled two's complement value as a numeric string with scale digits after the point.
void decimal_to_string(const unsigned char *bytes, size_t length, int32_t scale, zval *out);

} // namespace mirvo_codec
