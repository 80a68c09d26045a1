// Avro decoding into PHP values. Every read is bounds-checked, and every announced length or
// item count is checked against the bytes that remain before anything of that size is made.
// What a message can make is bounded twice: values that take none of its bytes by a budget in
// proportion to its length, and all of it by the memory limit, checked as the values grow, so
// that a message too large for the script gives false instead of the fatal out-of-memory error.
#include "codec/decoder.h"
#include "codec/logical.h"
#include "codec/schema_cache.h"

#include <cstring>
#include <string>
#include <string_view>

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
// A DateTimeImmutable: its object, ext/date's time record and what its parser leaves (measured:
// about 330 bytes on 8.2 and 8.4).
constexpr size_t datetime_cost = 384;

struct reader {
    const unsigned char *at;
    const unsigned char *end;
    int64_t free_values = free_value_budget;
    size_t made = 0; // estimated request memory made since memory was last measured
    schema_hold *held = nullptr; // the schema, which keeps the property keys
    bool php_types = false;      // logical types as PHP objects and numeric strings

    size_t remaining() const { return size_t(end - at); }
};

bool room_for(size_t bytes, size_t used, size_t limit)
{
    return used < limit && bytes < limit - used &&
           limit - used - bytes > (memory_headroom < limit / 4 ? memory_headroom : limit / 4);
}

// Whether bytes more of request memory leave the headroom below memory_limit. The limit is on
// the memory the engine holds, which keeps the pages of freed values for reuse (after a large
// decode, nearly all of it): when those are what stands in the way, they are given back first.
bool memory_left(size_t bytes)
{
    zend_long limit = PG(memory_limit);
    if (limit <= 0) {
        return true;
    }
    if (room_for(bytes, zend_memory_usage(true), size_t(limit))) {
        return true;
    }
    if (!room_for(bytes, zend_memory_usage(false), size_t(limit))) {
        return false;
    }
    zend_mm_gc(zend_mm_get_heap());
    return room_for(bytes, zend_memory_usage(true), size_t(limit));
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
zend_always_inline zend_string *property_key(reader &r, schema_field &field)
{
    return field.key ? field.key : r.held->property_key(field);
}


// typed: logical types as PHP types (DECODE_LOGICAL_TYPES); a parameter of the template, so
// that the plain decode does not test it at every value.
template <bool typed> bool decode_value(reader &r, const schema_node *node, zval *out, unsigned depth);

bool is_time_point(logical annotation)
{
    return annotation == logical::date || annotation == logical::timestamp_millis ||
           annotation == logical::timestamp_micros || annotation == logical::local_timestamp_millis ||
           annotation == logical::local_timestamp_micros;
}

// A decimal's bytes as its numeric string. Turning n bytes into digits costs n^2 steps, so the
// bytes may only be as many as the precision needs (with slack for a writer's sign bytes).
bool decimal_value(reader &r, const schema_node *node, const unsigned char *bytes, size_t length, zval *out)
{
    if (node->type != kind::fixed && length > size_t(node->precision) * 5 / 12 + 16) {
        return false;
    }
    // Its digits (about 2.41 a byte), the sign, the point and a leading zero.
    if (!spend(r, string_cost + length * 5 / 2 + size_t(node->scale) + 3)) {
        return false;
    }
    decimal_to_string(bytes, length, node->scale, out);
    return true;
}

// A value of a logical type as its PHP type: kept out of decode_value, whose plain path it
// would otherwise lengthen.
zend_never_inline ZEND_COLD bool decode_logical(reader &r, const schema_node *node, zval *out)
{
    switch (node->type) {
    case kind::int32: {
        int32_t value;
        return read_int(r, value) && spend(r, datetime_cost) && long_to_datetime(value, node->annotation, out);
    }
    case kind::int64: {
        int64_t value;
        return read_long(r, value) && spend(r, datetime_cost) && long_to_datetime(value, node->annotation, out);
    }
    case kind::bytes: {
        size_t length;
        if (!read_length(r, length)) {
            return false;
        }
        r.at += length;
        return decimal_value(r, node, r.at - length, length, out);
    }
    default: // fixed
        if (uint64_t(node->size) > r.remaining()) {
            return false;
        }
        r.at += node->size;
        return decimal_value(r, node, r.at - node->size, size_t(node->size), out);
    }
}

// The logical types that decode as PHP types; the others keep their underlying values.
bool is_php_typed(logical annotation)
{
    return is_time_point(annotation) || annotation == logical::decimal;
}

template <bool typed> bool decode_fields(reader &r, const schema_node *node, HashTable *properties, unsigned depth)
{
    if ((HT_FLAGS(properties) & HASH_FLAG_UNINITIALIZED) && properties->nTableSize >= node->count) {
        // A fresh table with room for every field, whose names are distinct: appended in
        // place, without the lookups and growth checks of an insertion.
        zend_hash_real_init_mixed(properties);
        for (uint32_t i = 0; i < node->count; i++) {
            schema_field &field = node->fields[i];
            zval value;
            if (!decode_value<typed>(r, field.type, &value, depth)) {
                return false;
            }
            _zend_hash_append(properties, property_key(r, field), &value);
        }
        return true;
    }
    for (uint32_t i = 0; i < node->count; i++) {
        schema_field &field = node->fields[i];
        zval value;
        if (!decode_value<typed>(r, field.type, &value, depth)) {
            return false;
        }
        zend_hash_add_new(properties, property_key(r, field), &value);
    }
    return true;
}

// Reads the blocks of an array or map: a count (negative: its absolute value, then the
// block's size in bytes), the items, and a count of 0 at the end; decode_item reads one item.
template <typename item_decoder>
zend_always_inline bool decode_blocks(reader &r, bool is_map, bool items_take_no_bytes, zval *out,
                                      item_decoder &&decode_item)
{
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
        if (!is_map && items_take_no_bytes) {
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
            if (!decode_item(&item)) {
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

template <bool typed> bool decode_items(reader &r, const schema_node *node, zval *out, unsigned depth)
{
    return decode_blocks(r, node->type == kind::map, node->items->zero_size, out,
                         [&](zval *item) { return decode_value<typed>(r, node->items, item, depth); });
}

template <bool typed> bool decode_value(reader &r, const schema_node *node, zval *out, unsigned depth)
{
    if (typed && UNEXPECTED(node->annotation != logical::none) && is_php_typed(node->annotation)) {
        return decode_logical(r, node, out);
    }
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
        return decode_value<typed>(r, node->branches[index], out, depth);
    }
    case kind::record: {
        if (depth + 1 > max_depth || !spend(r, object_cost + node->count * bucket_cost) ||
            (node->zero_size && !spend_free_value(r))) {
            return false;
        }
        object_init(out);
        zend_object *object = Z_OBJ_P(out);
        object->properties = zend_new_array(node->count);
        if (!decode_fields<typed>(r, node, object->properties, depth + 1)) {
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
        return decode_items<typed>(r, node, out, depth + 1);
    default:
        return false;
    }
}

// The plain decode of a node, typed or not as the call asks.
bool decode_plain(reader &r, const schema_node *node, zval *out, unsigned depth)
{
    return r.php_types ? decode_value<true>(r, node, out, depth) : decode_value<false>(r, node, out, depth);
}

// Reads past one value of the writer's type without making anything of it.
bool skip_value(reader &r, const schema_node *node, unsigned depth)
{
    switch (node->type) {
    case kind::null:
        return true;
    case kind::boolean:
        if (r.at == r.end || *r.at > 1) {
            return false;
        }
        r.at++;
        return true;
    case kind::int32: {
        int32_t value;
        return read_int(r, value);
    }
    case kind::int64: {
        int64_t value;
        return read_long(r, value);
    }
    case kind::float32:
    case kind::float64: {
        size_t width = node->type == kind::float32 ? 4 : 8;
        if (r.remaining() < width) {
            return false;
        }
        r.at += width;
        return true;
    }
    case kind::string:
    case kind::bytes: {
        size_t length;
        if (!read_length(r, length)) {
            return false;
        }
        r.at += length;
        return true;
    }
    case kind::fixed:
        if (uint64_t(node->size) > r.remaining()) {
            return false;
        }
        r.at += node->size;
        return true;
    case kind::enumeration: {
        int32_t index;
        return read_int(r, index) && index >= 0 && uint32_t(index) < node->count;
    }
    case kind::union_of: {
        int64_t index;
        if (!read_long(r, index) || index < 0 || uint64_t(index) >= node->count) {
            return false;
        }
        return skip_value(r, node->branches[index], depth);
    }
    case kind::record:
        if (depth + 1 > max_depth) {
            return false;
        }
        for (uint32_t i = 0; i < node->count; i++) {
            if (!skip_value(r, node->fields[i].type, depth + 1)) {
                return false;
            }
        }
        return true;
    case kind::array:
    case kind::map: {
        if (depth + 1 > max_depth) {
            return false;
        }
        bool is_map = node->type == kind::map;
        for (;;) {
            int64_t count;
            if (!read_long(r, count)) {
                return false;
            }
            if (count == 0) {
                return true;
            }
            if (count < 0) {
                int64_t block_size;
                if (count == INT64_MIN || !read_long(r, block_size) || block_size < 0 ||
                    uint64_t(block_size) > r.remaining()) {
                    return false;
                }
                r.at += block_size; // the block's size is given so that readers can pass over it
                continue;
            }
            // Items that take no bytes make nothing here, but passing over them is work.
            if (!is_map && node->items->zero_size) {
                if (count > r.free_values) {
                    return false;
                }
                r.free_values -= count;
            } else if (uint64_t(count) > r.remaining()) {
                return false;
            }
            for (int64_t i = 0; i < count; i++) {
                size_t key_length;
                if (is_map) {
                    if (!read_length(r, key_length)) {
                        return false;
                    }
                    r.at += key_length;
                }
                if (!skip_value(r, node->items, depth + 1)) {
                    return false;
                }
            }
        }
    }
    default:
        return false;
    }
}

// Data that the writer's and the reader's schemas do not let be read: not a malformed message,
// so the caller is told why.
bool resolution_failed(const char *why, std::string_view symbol = {})
{
    if (symbol.data()) {
        php_error_docref(nullptr, E_WARNING, "schema resolution failed: %s '%.*s'", why, int(symbol.size()),
                         symbol.data());
    } else {
        php_error_docref(nullptr, E_WARNING, "schema resolution failed: %s", why);
    }
    return false;
}

bool decode_resolved(reader &r, const resolved_node *plan, zval *out, unsigned depth);

// A record's field: most are read as they were written, straight into the plain decode.
template <bool typed>
zend_always_inline bool decode_field_resolved(reader &r, const resolved_field &field, zval *out, unsigned depth)
{
    if (field.same) {
        return decode_value<typed>(r, field.same, out, depth);
    }
    return decode_resolved(r, field.plan, out, depth);
}

// A writer's number, string or bytes as the reader's wider type.
bool promote(reader &r, const resolved_node *plan, zval *out)
{
    const schema_node *reader_type = plan->reader;
    int64_t whole = 0;
    double real = 0;
    bool is_real = false;
    switch (plan->writer->type) {
    case kind::int32: {
        int32_t value;
        if (!read_int(r, value)) {
            return false;
        }
        whole = value;
        break;
    }
    case kind::int64:
        if (!read_long(r, whole)) {
            return false;
        }
        break;
    case kind::float32: {
        if (r.remaining() < 4) {
            return false;
        }
        uint32_t bits = uint32_t(read_fixed_width(r, 4));
        float value;
        std::memcpy(&value, &bits, sizeof value);
        real = double(value);
        is_real = true;
        break;
    }
    default: // string and bytes have the same encoding
        return decode_plain(r, plan->writer, out, 0);
    }
    switch (reader_type->type) {
    case kind::int64:
        if (UNEXPECTED(r.php_types && is_time_point(reader_type->annotation))) {
            return spend(r, datetime_cost) && long_to_datetime(whole, reader_type->annotation, out);
        }
        ZVAL_LONG(out, zend_long(whole));
        return true;
    case kind::float32:
        // As the reader's float holds it: a long may round, then widened exactly.
        ZVAL_DOUBLE(out, double(float(whole)));
        return true;
    default:
        ZVAL_DOUBLE(out, is_real ? real : double(whole));
        return true;
    }
}

// A date, time or timestamp in the reader's unit. As a PHP type it is made from the writer's
// own count and unit, which hold the instant exactly whatever the reader's unit.
zend_never_inline bool convert_time_unit(reader &r, const resolved_node *plan, zval *out)
{
    int64_t value;
    if (plan->writer->type == kind::int32) {
        int32_t narrow;
        if (!read_int(r, narrow)) {
            return false;
        }
        value = narrow;
    } else if (!read_long(r, value)) {
        return false;
    }
    if (r.php_types && is_time_point(plan->reader->annotation)) {
        return spend(r, datetime_cost) && long_to_datetime(value, plan->writer->annotation, out);
    }
    int64_t count;
    if (plan->divide > 1 ? value % plan->divide != 0 : __builtin_mul_overflow(value, plan->multiply, &count)) {
        php_error_docref(nullptr, E_WARNING, "schema resolution failed: %s %lld", plan->why,
                         static_cast<long long>(value));
        return false;
    }
    if (plan->divide > 1) {
        count = value / plan->divide;
    }
    ZVAL_LONG(out, zend_long(count));
    return true;
}

// A reader's field the writer lacks: its default, held as its encoding under the field's type,
// read like any message; what it makes is counted against this message, which may hold many
// such records. (The default itself was bounded when the schema was parsed.)
bool decode_default(reader &r, schema_field &field, zval *out, unsigned depth)
{
    const schema_node *type = field.type;
    if ((type->type == kind::string || type->type == kind::bytes) &&
        (type->annotation == logical::none || type->annotation == logical::uuid)) {
        // The same string for every record: made once, then shared.
        if (!field.default_string) {
            reader text;
            text.at = field.default_value;
            text.end = field.default_value + field.default_length;
            size_t length;
            if (!read_length(text, length)) {
                return false;
            }
            r.held->default_string(field, reinterpret_cast<const char *>(text.at), length);
        }
        if (!spend(r, sizeof(zval))) {
            return false;
        }
        ZVAL_STR_COPY(out, field.default_string);
        return true;
    }
    reader given;
    given.at = field.default_value;
    given.end = field.default_value + field.default_length;
    given.free_values = INT64_MAX;
    given.held = r.held;
    given.php_types = r.php_types;
    return spend(r, string_cost + 16 * field.default_length) && decode_plain(given, field.type, out, depth);
}

// The fields of a writer's record into the reader's, in the reader's order: fields the reader
// lacks are skipped, and those the writer lacks take the reader's defaults.
template <bool typed>
bool decode_record_resolved(reader &r, const resolved_node *plan, HashTable *properties, unsigned depth)
{
    const schema_node *writer = plan->writer, *reader_type = plan->reader;
    const uint32_t count = reader_type->count;
    if (writer->zero_size && !spend_free_value(r)) {
        return false;
    }
    if (plan->in_order) {
        // Straight into the table, as the plain decode fills it (a failure leaves what was
        // made in the table, which the caller releases with its object).
        bool fresh = (HT_FLAGS(properties) & HASH_FLAG_UNINITIALIZED) && properties->nTableSize >= count;
        if (fresh) {
            zend_hash_real_init_mixed(properties);
        }
        auto add = [&](schema_field &field, zval *value) {
            if (fresh) {
                _zend_hash_append(properties, property_key(r, field), value);
            } else {
                zend_hash_add_new(properties, property_key(r, field), value);
            }
        };
        for (uint32_t i = 0; i < writer->count; i++) {
            const resolved_field &field = plan->fields[i];
            zval value;
            if (field.reader_index < 0) {
                if (!skip_value(r, field.writer_type, depth)) {
                    return false;
                }
            } else if (!decode_field_resolved<typed>(r, field, &value, depth)) {
                return false;
            } else {
                add(*field.reader_field, &value);
            }
        }
        for (uint32_t i = plan->first_default; i < count; i++) {
            zval value;
            if (!decode_default(r, reader_type->fields[i], &value, depth)) {
                return false;
            }
            add(reader_type->fields[i], &value);
        }
        return true;
    }
    // A slot per reader field: the writer's fields fill theirs as they come, then the defaults
    // the rest, and the table takes them in the reader's order.
    zval local[32];
    zval *slots = count <= 32 ? local : static_cast<zval *>(safe_emalloc(count, sizeof(zval), 0));
    bool ok = true;
    uint32_t read = 0, defaulted = 0;
    for (; read < writer->count; read++) {
        const resolved_field &field = plan->fields[read];
        if (field.reader_index < 0) {
            ok = skip_value(r, field.writer_type, depth);
        } else {
            ok = decode_field_resolved<typed>(r, field, &slots[field.reader_index], depth);
        }
        if (!ok) {
            break; // a failed decode has released what it made
        }
    }
    for (; ok && defaulted < plan->default_count; defaulted++) {
        ok = decode_default(r, reader_type->fields[plan->defaults[defaulted]], &slots[plan->defaults[defaulted]], depth);
    }
    if (ok) {
        // The reader's names are distinct: a fresh table takes them appended in place.
        bool fresh = (HT_FLAGS(properties) & HASH_FLAG_UNINITIALIZED) && properties->nTableSize >= count;
        if (fresh) {
            zend_hash_real_init_mixed(properties);
        }
        for (uint32_t i = 0; i < count; i++) {
            if (fresh) {
                _zend_hash_append(properties, property_key(r, reader_type->fields[i]), &slots[i]);
            } else {
                zend_hash_add_new(properties, property_key(r, reader_type->fields[i]), &slots[i]);
            }
        }
    } else {
        // What was made before the failure: the fields read, and the defaults decoded.
        for (uint32_t i = 0; i < read; i++) {
            if (plan->fields[i].reader_index >= 0) {
                zval_ptr_dtor(&slots[plan->fields[i].reader_index]);
            }
        }
        for (uint32_t i = 0; i < defaulted; i++) {
            zval_ptr_dtor(&slots[plan->defaults[i]]);
        }
    }
    if (slots != local) {
        efree(slots);
    }
    return ok;
}

bool decode_items_resolved(reader &r, const resolved_node *plan, zval *out, unsigned depth)
{
    return decode_blocks(r, plan->what == action::map, plan->writer->items->zero_size, out,
                         [&](zval *item) { return decode_resolved(r, plan->inner, item, depth); });
}

bool decode_resolved(reader &r, const resolved_node *plan, zval *out, unsigned depth)
{
    switch (plan->what) {
    case action::same:
        return decode_plain(r, plan->reader, out, depth);
    case action::promote:
        return promote(r, plan, out);
    case action::record: {
        if (depth + 1 > max_depth || !spend(r, object_cost + plan->reader->count * bucket_cost)) {
            return false;
        }
        object_init(out);
        zend_object *object = Z_OBJ_P(out);
        object->properties = zend_new_array(plan->reader->count);
        if (!(r.php_types ? decode_record_resolved<true>(r, plan, object->properties, depth + 1)
                          : decode_record_resolved<false>(r, plan, object->properties, depth + 1))) {
            zval_ptr_dtor(out);
            return false;
        }
        return true;
    }
    case action::enumeration: {
        int32_t index;
        if (!read_int(r, index) || index < 0 || uint32_t(index) >= plan->writer->count) {
            return false;
        }
        int32_t symbol = plan->symbols[index];
        if (symbol < 0) {
            return resolution_failed(plan->why, std::string_view(plan->writer->symbols[index],
                                                                  plan->writer->symbol_lengths[index]));
        }
        ZVAL_STRINGL_FAST(out, plan->reader->symbols[symbol], plan->reader->symbol_lengths[symbol]);
        return true;
    }
    case action::array:
    case action::map:
        if (depth + 1 > max_depth) {
            return false;
        }
        return decode_items_resolved(r, plan, out, depth + 1);
    case action::writer_union: {
        int64_t index;
        if (!read_long(r, index) || index < 0 || uint64_t(index) >= plan->writer->count) {
            return false;
        }
        return decode_resolved(r, plan->branches[index], out, depth);
    }
    case action::reader_union:
        return decode_resolved(r, plan->inner, out, depth);
    case action::time_unit:
        return convert_time_unit(r, plan, out);
    case action::fail:
    default:
        return resolution_failed(plan->why);
    }
}

// The top level: a reader's record fills the result object itself.
bool decode_root(reader &r, const resolved_node *plan, zval *object)
{
    if ((plan->what == action::same && plan->reader->type == kind::record) || plan->what == action::record) {
        zend_object *result = Z_OBJ_P(object);
        if (!result->properties) {
            result->properties = zend_new_array(plan->reader->count);
        }
    }
    if (plan->what == action::same && plan->reader->type == kind::record) {
        return r.php_types ? decode_fields<true>(r, plan->reader, Z_OBJPROP_P(object), 0)
                           : decode_fields<false>(r, plan->reader, Z_OBJPROP_P(object), 0);
    }
    if (plan->what == action::record) {
        return r.php_types ? decode_record_resolved<true>(r, plan, Z_OBJPROP_P(object), 0)
                           : decode_record_resolved<false>(r, plan, Z_OBJPROP_P(object), 0);
    }
    zval value;
    if (!decode_resolved(r, plan, &value, 0)) {
        return false;
    }
    if (Z_TYPE(value) == IS_OBJECT) {
        zval_ptr_dtor(object); // a writer's union read into the reader's record
        ZVAL_COPY_VALUE(object, &value);
    } else {
        zval_ptr_dtor(&value);
    }
    return true;
}

} // namespace

bool decode_avro_record(const char *message, size_t length, const char *schema, size_t schema_length,
                        const char *reader_schema, size_t reader_length, zend_long flags, zval *object,
                        zend_string *schema_source, zend_string *reader_source, std::string *invalid)
{
    // (The schema texts end at their first NUL byte, whatever length the caller holds: the
    // schema cache cuts them.)

    reader r;
    r.at = reinterpret_cast<const unsigned char *>(message);
    r.end = r.at + length;
    r.free_values = free_value_budget + int64_t(length > size_t(INT32_MAX) ? INT32_MAX : length) * free_values_per_byte;
    r.php_types = (flags & decode_logical_types) != 0;
    volatile bool ok = false; // both set after the setjmp of zend_try
    schema_hold held;
    r.held = &held;
    volatile bool bailed_out = false;
    zend_try
    {
        try {
            if (reader_schema) {
                std::string why;
                switch (hold_resolution(schema, schema_length, reader_schema, reader_length, held, why,
                                        schema_source, reader_source)) {
                case resolved:
                    ok = decode_root(r, held.plan(), object);
                    break;
                case unresolvable:
                    resolution_failed(why.c_str());
                    break;
                case invalid_schema:
                    // The pair gives no reason: each text's own parse says which is invalid, and why.
                    if (invalid) {
                        schema_hold one;
                        why.clear();
                        if (!hold_schema(schema, schema_length, one, &why, schema_source)) {
                            *invalid = "invalid schema: " + why;
                        } else if (!hold_schema(reader_schema, reader_length, one, &why, reader_source)) {
                            *invalid = "invalid reader schema: " + why;
                        }
                    }
                    break;
                }
            } else if (std::string why; !hold_schema(schema, schema_length, held, invalid ? &why : nullptr, schema_source)) {
                if (invalid) {
                    *invalid = "invalid schema: " + why;
                }
            } else {
                const schema_node *root = held.root();
                if (root->type == kind::record) {
                    // Made at its size: the engine's default one would grow on the way.
                    zend_object *result = Z_OBJ_P(object);
                    if (!result->properties) {
                        result->properties = zend_new_array(root->count);
                    }
                    ok = r.php_types ? decode_fields<true>(r, root, Z_OBJPROP_P(object), 0)
                                     : decode_fields<false>(r, root, Z_OBJPROP_P(object), 0);
                } else {
                    zval ignored;
                    ok = decode_plain(r, root, &ignored, 0);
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
