// The schema dialect: JSON schema text to a tree that the encoder and decoder walk.
#pragma once

#include "module/php_mirvo.h"

#include <cstdint>
#include <string>

namespace mirvo_codec {

enum class kind : uint8_t {
    null,
    boolean,
    int32,
    int64,
    float32,
    float64,
    bytes,
    string,
    record,
    enumeration,
    fixed,
    array,
    map,
    union_of,
};

// Logical types of the Avro 1.11 set, each only on the underlying type it is defined for; any
// other annotation (unknown, misplaced, bad decimal parameters) leaves the node plain.
enum class logical : uint8_t {
    none,
    date,                   // int: days since 1970-01-01
    time_millis,            // int
    time_micros,            // long
    timestamp_millis,       // long: since the epoch, UTC
    timestamp_micros,       // long
    local_timestamp_millis, // long: wall-clock time, as if it were UTC
    local_timestamp_micros, // long
    decimal,                // bytes or fixed: big-endian two's complement unscaled value
    uuid,                   // string
    duration,               // fixed(12): months, days, milliseconds as little-endian uint32
};

struct schema_node;

struct schema_field {
    const char *name = nullptr;
    size_t name_length = 0;
    zend_ulong hash = 0;                // the engine's hash of the name, as zend_string_hash_val gives it
    schema_node *type = nullptr;
    // The field's "default", checked against its type and held as that value's Avro binary
    // encoding under the type (a union's: index 0, then its first branch's encoding), so that
    // the encoder appends it as it stands and a decoder reads it with the field's type into a
    // PHP value. Null when the field has no default; a default may encode to no bytes.
    const unsigned char *default_value = nullptr;
    size_t default_length = 0;
    // The field's "aliases": plain names, in the schema's memory.
    const char *const *aliases = nullptr;
    const size_t *alias_lengths = nullptr;
    uint32_t alias_count = 0;
    // The decoder's property name, in request memory: made on first use within a request and
    // released when the request ends (or the schema is freed first), so a schema kept across
    // requests never holds one of an earlier request.
    zend_string *key = nullptr;
    // A default of a string or bytes type as the decoder makes it, shared by every record that
    // takes it; request memory like the key.
    zend_string *default_string = nullptr;
    schema_field *next_keyed = nullptr; // the schema's list of fields holding a key or default string
};

// A reference to a named type is the named type's own node, so recursive schemas are cyclic
// graphs.
struct schema_node {
    kind type = kind::null;
    logical annotation = logical::none;
    const char *name = nullptr;            // full name of a record, enum or fixed
    size_t name_length = 0;
    uint32_t count = 0;                    // fields, symbols or branches
    // A named type's "aliases" as full names (a bare alias qualified by the type's namespace).
    const char *const *aliases = nullptr;
    const size_t *alias_lengths = nullptr;
    uint32_t alias_count = 0;
    int32_t default_symbol = -1;           // enum: index of its "default" symbol, or -1
    schema_field *fields = nullptr;        // record
    const char **symbols = nullptr;        // enum
    size_t *symbol_lengths = nullptr;      // enum
    schema_node **branches = nullptr;      // union
    int null_branch = -1;                  // union: index of its null branch, or -1
    schema_node *items = nullptr;          // array items, map values
    int64_t size = 0;                      // fixed
    int32_t precision = 0;                 // decimal
    int32_t scale = 0;                     // decimal
    bool zero_size = false;                // every datum of the type encodes to no bytes
};

// Memory of one parsed schema: the nodes, fields and names are carved from blocks of plain
// C heap that are freed together with the schema, never piece by piece.
class schema_memory {
public:
    schema_memory() = default;
    ~schema_memory();
    schema_memory(const schema_memory &) = delete;
    schema_memory &operator=(const schema_memory &) = delete;

    // The first block's size, for a schema of a text of this length (most fit in one).
    void expect(size_t text_length) { next_size_ = text_length * 4 + 1024; }
    void *allocate(size_t size)
    {
        size = (size + 7) & ~size_t(7);
        if (size <= left_) {
            void *p = at_;
            at_ += size;
            left_ -= size;
            return p;
        }
        return allocate_in_new_block(size);
    }

private:
    void *allocate_in_new_block(size_t size);
    struct block {
        block *next;
    };
    block *blocks_ = nullptr;
    char *at_ = nullptr;
    size_t left_ = 0;
    size_t next_size_ = 1024;
};

struct parsed_schema {
    schema_node *root = nullptr;
    schema_memory memory;
    schema_field *keyed = nullptr; // fields holding a property key of the current request
};

// Parses the text (length bytes, the caller has cut it at its first NUL) under the module's
// dialect into out, which must be fresh. On failure returns false and, when error is given,
// says which name broke which rule; the same text always gives the same message.
bool parse_schema(const char *text, size_t length, parsed_schema &out, std::string *error);

// The Avro name of a type, as messages give it.
const char *kind_name(kind type);

// Nesting limit of encoded and decoded data, and of empty values written for absent members.
constexpr unsigned max_depth = 512;

} // namespace mirvo_codec
