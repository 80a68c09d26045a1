// Avro decoding into PHP values. Every read is bounds-checked, and every announced length or
// item count is checked against the bytes that remain before anything of that size is made.
// What a message can make is bounded twice: values that take none of its bytes by a budget in
// proportion to its length, and all of it by the memory limit, checked as the values grow, so
// that a message too large for the script gives false instead of the fatal out-of-memory error.
#include "codec/decoder.h"
#include "codec/schema_cache.h"

#include <cstring>

using namespace mirvo_codec;

namespace {

// Values that take no bytes of the message (null, fixed of size 0, records of those) cost
// nothing to announce: a message may make this many, and a few more per byte of its length.
constexpr int64_t free_value_budget = 1 << 16;
constexpr int64_t free_values_per_byte = 16;

// Request memory is measured after about this much more was made, and must leave this much
// below memory_limit (the engine takes memory in chunks of 2 MiB).
constexpr size_t memory_check_interval = 256 * 1024;
constexpr size_t memory_headroom = 4 * 1024 * 1024;

// What making values costs in request memory, near enough to pace the checks.
constexpr size_t object_cost = sizeof(zend_object) + sizeof(zend_array);
// A table's entry: its bucket and its two hash slots.
constexpr size_t bucket_cost = sizeof(Bucket) + 2 * sizeof(uint32_t);
constexpr size_t string_cost = sizeof(zend_string);

struct reader {
    const unsigned char *at;
    const unsigned char *end;
    int64_t free_values = free_value_budget;
    size_t made = 0; // estimated request memory made since memory was last measured
    schema_hold *held = nullptr; // the schema, which keeps the property keys

    size_t remaining() const { return size_t(end - at); }
};

// Whether bytes more of request memory leave the headroom below memory_limit.
bool memory_left(size_t bytes)
{
    zend_long limit = PG(memory_limit);
    if (limit <= 0) {
        return true;
    }
    size_t used = zend_memory_usage(true);
    return used < size_t(limit) && bytes < size_t(limit) - used &&
           size_t(limit) - used - bytes > (memory_headroom < size_t(limit) / 4 ? memory_headroom : size_t(limit) / 4);
}

// Counts memory about to be made; false when the script would come near its memory limit.
inline bool spend(reader &r, size_t bytes)
{
    r.made += bytes;
    if (r.made < memory_check_interval) {
        return true;
    }
    r.made = 0;
    return memory_left(bytes);
}

// A value that takes no bytes of the message.
inline bool spend_free_value(reader &r)
{
    return --r.free_values >= 0;
}

bool read_varint(reader &r, unsigned max_bytes, uint64_t &n)
{
    n = 0;
    for (unsigned i = 0; i < max_bytes; i++) {
        if (r.at == r.end) {
            return false;
        }
        uint64_t byte = *r.at++;
        n |= (byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            // The last byte may only carry the bits that are left of the width.
            return i + 1 < max_bytes || byte < (uint64_t(1) << (max_bytes == 10 ? 1 : 4));
        }
    }
    return false;
}

bool read_long(reader &r, int64_t &value)
{
    uint64_t n;
    if (!read_varint(r, 10, n)) {
        return false;
    }
    value = int64_t(n >> 1) ^ -int64_t(n & 1);
    return true;
}

bool read_int(reader &r, int32_t &value)
{
    uint64_t n;
    if (!read_varint(r, 5, n)) {
        return false;
    }
    value = int32_t(uint32_t(n >> 1) ^ -uint32_t(n & 1));
    return true;
}

uint64_t read_fixed_width(reader &r, size_t width)
{
    uint64_t bits = 0;
    for (size_t i = 0; i < width; i++) {
        bits |= uint64_t(r.at[i]) << (8 * i);
    }
    r.at += width;
    return bits;
}

bool read_length(reader &r, size_t &length)
{
    int64_t announced;
    if (!read_long(r, announced) || announced < 0 || uint64_t(announced) > r.remaining()) {
        return false;
    }
    length = size_t(announced);
    return true;
}

// Property names are made once per request and field, not once per decoded record.
inline zend_string *property_key(reader &r, schema_field &field)
{
    return field.key ? field.key : r.held->property_key(field);
}

bool decode_value(reader &r, const schema_node *node, zval *out, unsigned depth);

bool decode_fields(reader &r, const schema_node *node, HashTable *properties, unsigned depth)
{
    if ((HT_FLAGS(properties) & HASH_FLAG_UNINITIALIZED) && properties->nTableSize >= node->count) {
        // A fresh table with room for every field, whose names are distinct: appended in
        // place, without the lookups and growth checks of an insertion.
        zend_hash_real_init_mixed(properties);
        for (uint32_t i = 0; i < node->count; i++) {
            schema_field &field = node->fields[i];
            zval value;
            if (!decode_value(r, field.type, &value, depth)) {
                return false;
            }
            _zend_hash_append(properties, property_key(r, field), &value);
        }
        return true;
    }
    for (uint32_t i = 0; i < node->count; i++) {
        schema_field &field = node->fields[i];
        zval value;
        if (!decode_value(r, field.type, &value, depth)) {
            return false;
        }
        zend_hash_add_new(properties, property_key(r, field), &value);
    }
    return true;
}

// Reads the blocks of an array or map: a count (negative: its absolute value, then the
// block's size in bytes), the items, and a count of 0 at the end.
bool decode_items(reader &r, const schema_node *node, zval *out, unsigned depth)
{
    bool is_map = node->type == kind::map;
    if (!spend(r, sizeof(zend_array))) {
        return false;
    }
    array_init(out);
    HashTable *items = Z_ARRVAL_P(out);
    for (;;) {
        int64_t count;
        if (!read_long(r, count)) {
            break;
        }
        if (count == 0) {
            return true;
        }
        if (count < 0) {
            int64_t block_size;
            if (count == INT64_MIN || !read_long(r, block_size) || block_size < 0) {
                break;
            }
            count = -count;
        }
        // Every item of any other type takes at least one byte (a map entry at least its
        // key's length), so the count cannot exceed what is left of the message. Items that
        // take none are each charged as values below.
        if (!is_map && node->items->zero_size) {
            if (count > r.free_values) {
                break;
            }
        } else if (uint64_t(count) > r.remaining()) {
            break;
        }
        if (!spend(r, size_t(count) * (is_map ? bucket_cost : sizeof(zval)))) {
            break;
        }
        if (zend_hash_num_elements(items) == 0 && count <= HT_MAX_SIZE) {
            zend_hash_extend(items, uint32_t(count), !is_map);
        }
        for (int64_t i = 0; i < count; i++) {
            size_t key_length = 0;
            const char *key = nullptr;
            if (is_map) {
                if (!read_length(r, key_length) || !spend(r, string_cost + key_length)) {
                    goto failed;
                }
                key = reinterpret_cast<const char *>(r.at);
                r.at += key_length;
            }
            zval item;
            if (!decode_value(r, node->items, &item, depth)) {
                goto failed;
            }
            if (is_map) {
                zend_symtable_str_update(items, key, key_length, &item);
            } else {
                zend_hash_next_index_insert_new(items, &item);
            }
        }
    }
failed:
    zval_ptr_dtor(out);
    return false;
}

bool decode_value(reader &r, const schema_node *node, zval *out, unsigned depth)
{
    switch (node->type) {
    case kind::null:
        ZVAL_NULL(out);
        return spend_free_value(r);
    case kind::boolean:
        // Only 0 and 1 are booleans.
        if (r.at == r.end || *r.at > 1) {
            return false;
        }
        ZVAL_BOOL(out, *r.at++ != 0);
        return true;
    case kind::int32: {
        int32_t value;
        if (!read_int(r, value)) {
            return false;
        }
        ZVAL_LONG(out, value);
        return true;
    }
    case kind::int64: {
        int64_t value;
        if (!read_long(r, value)) {
            return false;
        }
        ZVAL_LONG(out, zend_long(value));
        return true;
    }
    case kind::float32: {
        if (r.remaining() < 4) {
            return false;
        }
        uint32_t bits = uint32_t(read_fixed_width(r, 4));
        float value;
        std::memcpy(&value, &bits, sizeof value);
        ZVAL_DOUBLE(out, double(value));
        return true;
    }
    case kind::float64: {
        if (r.remaining() < 8) {
            return false;
        }
        uint64_t bits = read_fixed_width(r, 8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        ZVAL_DOUBLE(out, value);
        return true;
    }
    case kind::string:
    case kind::bytes: {
        size_t length;
        if (!read_length(r, length) || !spend(r, string_cost + length)) {
            return false;
        }
        ZVAL_STRINGL_FAST(out, reinterpret_cast<const char *>(r.at), length);
        r.at += length;
        return true;
    }
    case kind::fixed: {
        if (uint64_t(node->size) > r.remaining() || !spend(r, string_cost + size_t(node->size)) ||
            (node->size == 0 && !spend_free_value(r))) {
            return false;
        }
        ZVAL_STRINGL_FAST(out, reinterpret_cast<const char *>(r.at), size_t(node->size));
        r.at += node->size;
        return true;
    }
    case kind::enumeration: {
        int32_t index;
        if (!read_int(r, index) || index < 0 || uint32_t(index) >= node->count) {
            return false;
        }
        ZVAL_STRINGL_FAST(out, node->symbols[index], node->symbol_lengths[index]);
        return true;
    }
    case kind::union_of: {
        int64_t index;
        if (!read_long(r, index) || index < 0 || uint64_t(index) >= node->count) {
            return false;
        }
        return decode_value(r, node->branches[index], out, depth);
    }
    case kind::record: {
        if (depth + 1 > max_depth || !spend(r, object_cost + node->count * bucket_cost) ||
            (node->zero_size && !spend_free_value(r))) {
            return false;
        }
        object_init(out);
        zend_object *object = Z_OBJ_P(out);
        object->properties = zend_new_array(node->count);
        if (!decode_fields(r, node, object->properties, depth + 1)) {
            zval_ptr_dtor(out);
            return false;
        }
        return true;
    }
    case kind::array:
    case kind::map:
        if (depth + 1 > max_depth) {
            return false;
        }
        return decode_items(r, node, out, depth + 1);
    default:
        return false;
    }
}

} // namespace

bool decode_avro_record(const char *message, size_t length, const char *schema, size_t schema_length,
                        zval *object)
{
    // The schema text ends at its first NUL byte, whatever length the caller holds.
    const size_t text_length = strnlen(schema, schema_length);

    reader r;
    r.at = reinterpret_cast<const unsigned char *>(message);
    r.end = r.at + length;
    r.free_values = free_value_budget + int64_t(length > size_t(INT32_MAX) ? INT32_MAX : length) * free_values_per_byte;
    volatile bool ok = false; // both set after the setjmp of zend_try
    schema_hold held;
    r.held = &held;
    volatile bool bailed_out = false;
    zend_try
    {
        try {
            if (hold_schema(schema, text_length, held, nullptr)) {
                const schema_node *root = held.root();
                if (root->type == kind::record) {
                    // Made at its size: the engine's default one would grow on the way.
                    zend_object *result = Z_OBJ_P(object);
                    if (!result->properties) {
                        result->properties = zend_new_array(root->count);
                    }
                    ok = decode_fields(r, root, Z_OBJPROP_P(object), 0);
                } else {
                    zval ignored;
                    ok = decode_value(r, root, &ignored, 0);
                    if (ok) {
                        zval_ptr_dtor(&ignored);
                    }
                }
            }
        } catch (const std::exception &) {
            ok = false;
        }
    }
    zend_catch
    {
        bailed_out = true;
    }
    zend_end_try();
    if (bailed_out) {
        held.release();
        zend_bailout();
    }
    return ok;
}
