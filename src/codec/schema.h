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
    const char *name = nullptr;
    size_t name_length = 0;
    zend_ulong hash = 0;                // the engine's hash of the name, as zend_string_hash_val gives it
    schema_node *type = nullptr;
    zend_string *key = nullptr;         // the decoder's property name, made on first use
    schema_field *next_keyed = nullptr; // the decoder's list of fields whose key it must release
};

// Every node lives in the call's arena. A reference to a named type is the named type's own
// node, so recursive schemas are cyclic graphs.
struct schema_node {
    avro_type_t type = AVRO_NULL;          // taken from the libavro schema of this node
    avro_schema_t avro = nullptr;          // that schema, in the call's arena too
    const char *name = nullptr;            // full name of a record, enum or fixed
    uint32_t count = 0;                    // fields, symbols or branches
    schema_field *fields = nullptr;        // record
    const char **symbols = nullptr;        // enum
    size_t *symbol_lengths = nullptr;      // enum
    schema_node **branches = nullptr;      // union
    int null_branch = -1;                  // union: index of its null branch, or -1
    schema_node *items = nullptr;          // array items, map values
    int64_t size = 0;                      // fixed
    bool zero_size = false;                // every datum of the type encodes to no bytes
};

// The libavro schema of one parse. Every object in it is memory of the call's arena: libavro
// allocates records, fields, unions and their tables through the arena allocator, and the
// primitive types are made in the arena too instead of being taken from libavro's
// process-wide singletons. References only ever point from one of these objects to another,
// so dropping the arena releases the whole schema: libavro's recursive release, which would
// hand the memory back piece by piece (a quarter of an encoding's time when measured), is
// never run, and no reference is left to give back on anything that outlives the call.
struct parsed_schema {
    schema_node *root = nullptr;
    avro_schema_t avro = nullptr;
};

// Parses the text (length bytes, the caller has cut it at its first NUL) under the module's
// dialect. On failure returns false and, when error is given, says which name broke which
// rule. Must run inside an arena_scope, which owns the tree.
bool parse_schema(const char *text, size_t length, parsed_schema &out, std::string *error);

// Nesting limit of encoded and decoded data, and of empty values written for absent members.
constexpr unsigned max_depth = 512;

} // namespace mirvo_codec
