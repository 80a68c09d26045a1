// Schema resolution: how data written under one schema (the writer's) is read into the shape of
// another (the reader's). The plan is made once per pair and kept with it in the schema cache;
// the decoder follows it.
#pragma once

#include "codec/schema.h"

#include <string>

namespace mirvo_codec {

enum class action : uint8_t {
    same,         // the writer's data read as the reader's type, as without resolution
    promote,      // int to long, float or double; long to float or double; float to double;
                  // string and bytes either way
    record,       // fields matched by name and the reader's aliases
    enumeration,  // symbols matched by name, else the reader's default symbol
    array,
    map,
    writer_union, // a plan for each branch the writer may have taken
    reader_union, // a writer's type read into one branch of the reader's union
    time_unit,    // a date, time or timestamp read in the reader's unit: the same instant
    fail,         // data of this writer type cannot be read; why says so
};

struct resolved_node;

struct resolved_field {
    const schema_node *writer_type = nullptr;
    int32_t reader_index = -1;       // the reader's field it fills, or -1: skipped
    resolved_node *plan = nullptr;   // when it fills one
    schema_field *reader_field = nullptr; // that field
    const schema_node *same = nullptr;    // the reader's type when the plan reads it as written
};

struct resolved_node {
    action what = action::fail;
    const schema_node *writer = nullptr;
    const schema_node *reader = nullptr;
    resolved_field *fields = nullptr;   // record: one per writer field, in the writer's order
    const int32_t *symbols = nullptr;   // enumeration: reader index per writer symbol, or -1
    resolved_node **branches = nullptr; // writer_union: one per writer branch
    resolved_node *inner = nullptr;     // array items, map values, the reader_union's branch
    uint32_t reader_branch = 0;         // reader_union
    // time_unit: the writer's count times multiply, or divided by divide where that is exact.
    int64_t multiply = 1;
    int64_t divide = 1;
    // record: the writer's fields fill the reader's in the reader's order, and the reader's
    // fields from first_default on are those the writer lacks; the result is then made in one
    // pass, without a slot per field.
    bool in_order = false;
    uint32_t first_default = 0;
    // record: the reader's fields the writer lacks (which take their defaults), in order.
    const uint32_t *defaults = nullptr;
    uint32_t default_count = 0;
    const char *why = nullptr;          // fail; also what an enumeration's -1 means, and a time_unit
                                        // value that has no exact count in the reader's unit
};

// Resolves writer against reader, in the given memory (that of the pair's cache entry). Returns
// null when the pair cannot be resolved at all, with the reason and where in error; a writer
// branch or symbol that the reader cannot take makes only data that uses it fail.
resolved_node *resolve_schemas(const schema_node *writer, const schema_node *reader, schema_memory &memory,
                               std::string &error);

} // namespace mirvo_codec
