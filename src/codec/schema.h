// The schema dialect: JSON schema text to a tree that the encoder and decoder walk, with
// the libavro schema of the same types built beside it.
#pragma once

#include "module/php_mirvo.h"

#include <cstdint>
#include <string>

extern "C" {
#include <avro/basics.h>
#include <avro/errors.h>
#include <avro/schema.h>
}

namespace mirvo_codec {

struct schema_node;

struct schema_field {
    const char *name;
    size_t name_length;
    schema_node *type;
    zend_string *key;         // the decoder's property name, made on first use
    schema_field *next_keyed; // the decoder's list of fields whose key it must release
};

// Every node lives in the call's arena. A reference to a named type is the named type's own
// node, so recursive schemas are cyclic graphs.
struct schema_node {
    avro_type_t type;            // taken from the libavro schema of this node
    avro_schema_t avro;          // that schema; owned by the root's holder
    const char *name;            // full name of a record, enum or fixed
    uint32_t count;              // fields, symbols or branches
    schema_field *fields;        // record
    const char **symbols;        // enum
    size_t *symbol_lengths;      // enum
    schema_node **branches;      // union
    int null_branch;             // union: index of its null branch, or -1
    schema_node *items;          // array items, map values
    int64_t size;                // fixed
    bool zero_size;              // every datum of the type encodes to no bytes
};

// The libavro schema of one parse. Its records, enums, fixed types, arrays, maps, unions and
// links hold nothing but memory from the call's arena and references to one another, and are
// dropped with the arena: libavro's recursive release would only hand that memory back piece
// by piece, which measured a quarter of an encoding's time. The primitive schemas are
// libavro's process-wide singletons, so every reference the parse took on one is counted
// here and given back when the holder goes.
class avro_schema_graph {
public:
    avro_schema_t root = nullptr;

    avro_schema_graph() = default;
    ~avro_schema_graph() { release(); }
    avro_schema_graph(const avro_schema_graph &) = delete;
    avro_schema_graph &operator=(const avro_schema_graph &) = delete;

    // Records one reference that libavro took on (or handed out for) schema.
    void took(avro_schema_t schema);
    void release();

private:
    struct held {
        avro_schema_t schema = nullptr;
        unsigned long references = 0;
    };
    held shared_[8]; // one per primitive type
};

struct parsed_schema {
    schema_node *root = nullptr;
    avro_schema_graph avro;
};

// Parses the text (length bytes, the caller has cut it at its first NUL) under the module's
// dialect. On failure returns false and, when error is given, says which name broke which
// rule. Must run inside an arena_scope, which owns the tree.
bool parse_schema(const char *text, size_t length, parsed_schema &out, std::string *error);

// Nesting limit of encoded and decoded data, and of empty values written for absent members.
constexpr unsigned max_depth = 512;

} // namespace mirvo_codec
