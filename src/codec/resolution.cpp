// Schema resolution plans. Named types may be recursive, so each pair of writer and reader
// nodes gets one plan, found again when the pair recurs; a pair that cannot be resolved turns
// its plan into a failure, which spreads to every plan that always reads it, up to the top or
// to a writer's union branch (only data that takes that branch fails).
#include "codec/resolution.h"

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mirvo_codec {

namespace {

// Returns a view into the caller's characters, so the schema's name has to outlive it.
// "shop.eu.Order" gives "Order", and a name without a dot comes back whole.
std::string_view unqualified(const char *name, size_t length)
{
    std::string_view full(name, length);
    size_t dot = full.rfind('.');
    return dot == std::string_view::npos ? full : full.substr(dot + 1);
}

// Named types match by their unqualified names, or the writer's by one of the reader's aliases.
bool same_name(const schema_node *writer, const schema_node *reader)
{
    std::string_view name = unqualified(writer->name, writer->name_length);
    if (unqualified(reader->name, reader->name_length) == name) {
        return true;
    }
    // The aliases tried are the reader's alone, so the match has a direction: swapping writer and
    // reader can change the answer. Namespaces are dropped from aliases too.
    for (uint32_t i = 0; i < reader->alias_count; i++) {
        if (unqualified(reader->aliases[i], reader->alias_lengths[i]) == name) {
            return true;
        }
    }
    return false;
}

// Says whether a value of the writer's type may be read as a different reader's type. Equal types
// give false here, so callers test equality first. Numbers go one way, towards the wider type
// (int32 to float64, not back), while string and bytes go both ways.
bool promotable(kind writer, kind reader)
{
    switch (writer) {
    case kind::int32:
        return reader == kind::int64 || reader == kind::float32 || reader == kind::float64;
    case kind::int64:
        return reader == kind::float32 || reader == kind::float64;
    case kind::float32:
        return reader == kind::float64;
    case kind::string:
        return reader == kind::bytes;
    case kind::bytes:
        return reader == kind::string;
    default:
        return false;
    }
}

// Gives nullptr for an annotation without a name here, which type_text takes as having nothing to
// add.
const char *logical_name(logical annotation)
{
    switch (annotation) {
    case logical::date:
        return "date";
    case logical::time_millis:
        return "time-millis";
    case logical::time_micros:
        return "time-micros";
    case logical::timestamp_millis:
        return "timestamp-millis";
    case logical::timestamp_micros:
        return "timestamp-micros";
    case logical::local_timestamp_millis:
        return "local-timestamp-millis";
    case logical::local_timestamp_micros:
        return "local-timestamp-micros";
    case logical::decimal:
        return "decimal";
    case logical::uuid:
        return "uuid";
    case logical::duration:
        return "duration";
    default:
        return nullptr;
    }
}

// What a count of a date, time or timestamp counts, and how many microseconds its unit is.
enum class clock { none, day, time_of_day, instant, wall };

clock clock_of(logical annotation)
{
    switch (annotation) {
    case logical::date:
        return clock::day;
    case logical::time_millis:
    case logical::time_micros:
        return clock::time_of_day;
    case logical::timestamp_millis:
    case logical::timestamp_micros:
        return clock::instant;
    case logical::local_timestamp_millis:
    case logical::local_timestamp_micros:
        return clock::wall;
    default:
        return clock::none;
    }
}

// Gives the microseconds in one counted unit. The default of 1 covers the microsecond types but
// also annotations that are no time at all, so call it after match_logical has answered time_unit,
// as time_unit() does.
int64_t micros_per_unit(logical annotation)
{
    switch (annotation) {
    case logical::date:
        // The cast comes before the multiplication because a day is 86,400,000,000 microseconds,
        // more than 32 bits hold.
        return int64_t(86400) * 1000000;
    case logical::time_millis:
    case logical::timestamp_millis:
    case logical::local_timestamp_millis:
        return 1000;
    default:
        return 1;
    }
}

// How the logical types of a writer's and a reader's type that resolve as underlying types
// meet: a decimal only takes one of its own precision and scale (its digits would mean another
// number), and a date, time or timestamp is read in the reader's unit with its instant kept (a
// date is its midnight); an instant and a wall-clock time have no exact conversion.
enum class logical_match { plain, time_unit, mismatch };

logical_match match_logical(const schema_node *writer, const schema_node *reader)
{
    logical w = writer->annotation, r = reader->annotation;
    // One side without an annotation puts no condition on the other: the underlying value is read
    // as it stands, without any change of unit.
    if (w == logical::none || r == logical::none) {
        return logical_match::plain;
    }
    if (w == logical::decimal && r == logical::decimal) {
        return writer->precision == reader->precision && writer->scale == reader->scale ? logical_match::plain
                                                                                          : logical_match::mismatch;
    }
    // Past this point at least one side is not a decimal. Pairs where either side is no kind of
    // time, such as a uuid and a decimal, are left to the underlying types.
    clock wc = clock_of(w), rc = clock_of(r);
    if (wc == clock::none || rc == clock::none) {
        return logical_match::plain;
    }
    if (w == r) {
        return logical_match::plain;
    }
    // The day case works in one direction. A date read as timestamp-millis is a time_unit, but a
    // timestamp read as a date is a mismatch, as is a time of day against a date or a timestamp.
    if (wc == rc || (wc == clock::day && (rc == clock::instant || rc == clock::wall))) {
        return logical_match::time_unit;
    }
    return logical_match::mismatch;
}

// Whether a reader's union branch takes the writer's type: the first that does is used. Arrays
// and maps take each other when their items may resolve, unions inside them included (a writer's
// union by any of its branches: the data decides which is read).
bool matches(const schema_node *writer, const schema_node *reader, unsigned depth)
{
    // Unions and nested items deepen the recursion, and a nesting beyond the limit counts as no
    // match. Records do not deepen it, since their fields are not looked at.
    if (depth > max_depth) {
        return false;
    }
    if (reader->type == kind::union_of || writer->type == kind::union_of) {
        // When both sides are unions the writer's is opened first, and its branches are then tried
        // against the whole reader's union in the nested calls.
        bool in_writer = writer->type == kind::union_of;
        const schema_node *u = in_writer ? writer : reader;
        for (uint32_t i = 0; i < u->count; i++) {
            if (in_writer ? matches(u->branches[i], reader, depth + 1) : matches(writer, u->branches[i], depth + 1)) {
                return true;
            }
        }
        return false;
    }
    // A time_unit answer counts as a match here as well: a time-millis int is taken by a
    // time-micros long, and resolve() later plans the conversion.
    if (writer->type != reader->type) {
        return promotable(writer->type, reader->type) && match_logical(writer, reader) != logical_match::mismatch;
    }
    switch (writer->type) {
    case kind::record:
    case kind::enumeration:
        // The name alone decides, so a record can match here and still fail in resolve(), for
        // instance over a reader's field without a default.
        return same_name(writer, reader);
    case kind::fixed:
        return writer->size == reader->size && same_name(writer, reader) &&
               match_logical(writer, reader) != logical_match::mismatch;
    case kind::array:
    case kind::map:
        return matches(writer->items, reader->items, depth + 1);
    default:
        return match_logical(writer, reader) != logical_match::mismatch;
    }
}

// Describes a type for error messages: kind, full name if it has one, then the annotation in
// parentheses. A decimal of precision 10 and scale 2 ends in " (decimal(10,2))".
std::string type_text(const schema_node *node)
{
    std::string text = kind_name(node->type);
    if (node->name) {
        text += " '" + std::string(node->name, node->name_length) + "'";
    }
    if (const char *annotation = logical_name(node->annotation)) {
        text += std::string(" (") + annotation;
        if (node->annotation == logical::decimal) {
            text += "(" + std::to_string(node->precision) + "," + std::to_string(node->scale) + ")";
        }
        text += ")";
    }
    return text;
}

// Builds the plans for one pair of schemas by recursive descent. Plans, their arrays and their
// messages are placed in the schema_memory passed in and outlive the resolver, while the lookup
// table and the path are needed only during the descent.
class resolver {
public:
    resolver(schema_memory &memory) : memory_(memory) {}

    resolved_node *resolve(const schema_node *writer, const schema_node *reader)
    {
        // The reference stays valid while nested calls add entries, because an unordered_map does
        // not move its elements when it rehashes. A container that does would leave it dangling.
        resolved_node *&plan = seen_[{writer, reader}];
        if (plan) {
            return plan;
        }
        // The plan is in the table before its parts are resolved, which is what ends the recursion
        // for a recursive type. A nested call may therefore get back an unfinished plan, so the
        // helpers that descend set its action first, and set action::same only afterwards.
        plan = new (memory_.allocate(sizeof(resolved_node))) resolved_node;
        plan->writer = writer;
        plan->reader = reader;
        // The writer's union comes first, even against a reader's union: which branch is read
        // depends on the data, so each writer's branch needs a plan of its own against the
        // complete reader's type.
        if (writer->type == kind::union_of) {
            writer_union(plan);
        } else if (reader->type == kind::union_of) {
            reader_union(plan);
        } else if (writer->type == reader->type || promotable(writer->type, reader->type)) {
            // The annotations are checked before the kinds are told apart, so that a change of
            // unit wins over a plain promotion: a date (int) read as timestamp-micros (long) must
            // be multiplied, not just widened.
            switch (match_logical(writer, reader)) {
            case logical_match::mismatch:
                fail(plan, "the writer's " + type_text(writer) + " cannot be read as the reader's " + type_text(reader) +
                               (writer->annotation == logical::decimal
                                    ? ": decimals match only with the same precision and scale"
                                    : ": there is no exact conversion between them"));
                break;
            case logical_match::time_unit:
                time_unit(plan);
                break;
            default:
                if (writer->type == reader->type) {
                    same_kind(plan);
                } else {
                    plan->what = action::promote;
                }
                break;
            }
        } else {
            fail(plan, "the writer's " + type_text(writer) + " cannot be read as the reader's " + type_text(reader));
        }
        return plan;
    }

private:
    using pair = std::pair<const schema_node *, const schema_node *>;
    // The standard library has no hash for std::pair. The factor 31 makes the order of the two
    // pointers count.
    struct pair_hash {
        size_t operator()(const pair &p) const
        {
            return std::hash<const void *>()(p.first) * 31 + std::hash<const void *>()(p.second);
        }
    };
    schema_memory &memory_;
    std::unordered_map<pair, resolved_node *, pair_hash> seen_;
    std::vector<std::string> path_;

public:
    std::vector<resolved_node *> records_; // every record plan made

    // Once every plan is final (a recursive one is only when its cycle is done): the fields
    // read as written are marked, for the decoder's straight path.
    void mark_same_fields()
    {
        for (resolved_node *plan : records_) {
            // This test also guards memory: record() returns at the first field that fails,
            // leaving the later entries of the fields array unconstructed, and such a plan has
            // action::fail by now.
            if (plan->what != action::record) {
                continue;
            }
            for (uint32_t i = 0; i < plan->writer->count; i++) {
                resolved_field &field = plan->fields[i];
                // A writer's field that the reader skips has no plan. For the others the reader's
                // node is stored, so that the reader's annotations apply.
                if (field.plan && field.plan->what == action::same) {
                    field.same = field.plan->reader;
                }
            }
        }
    }

private:

    // Moves a message into the plans' memory with its terminating zero, since the string it was
    // built in is gone once the statement ends.
    const char *copy(const std::string &text)
    {
        char *copied = static_cast<char *>(memory_.allocate(text.size() + 1));
        std::memcpy(copied, text.data(), text.size() + 1);
        return copied;
    }

    // Turns the current path into the start of a message. The steps "items", "[]" and "price" give
    // "at 'items[].price': ", with no dot before a bracket.
    std::string where() const
    {
        if (path_.empty()) {
            return "at the top level: ";
        }
        std::string text;
        for (const std::string &step : path_) {
            if (!text.empty() && step[0] != '[') {
                text += '.';
            }
            text += step;
        }
        return "at '" + text + "': ";
    }

    // The position is the one where this pair was first met. Later uses of the pair find the
    // finished plan and repeat that message.
    void fail(resolved_node *plan, const std::string &why)
    {
        plan->what = action::fail;
        plan->why = copy(where() + why);
    }

    // A part that is always read fails its whole.
    bool failed(resolved_node *plan, const resolved_node *part)
    {
        if (part->what != action::fail) {
            return false;
        }
        plan->what = action::fail;
        // The part's own message is kept, so an error names the innermost place that failed and
        // not the types around it.
        plan->why = part->why;
        return true;
    }

    // Resolves the writer's branches one by one and does not fail itself, even if none of them can
    // be read; the failing plans stay in the branches array for the decoder to meet.
    void writer_union(resolved_node *plan)
    {
        const schema_node *writer = plan->writer;
        plan->what = action::writer_union;
        plan->branches = static_cast<resolved_node **>(memory_.allocate(sizeof(resolved_node *) * writer->count));
        bool same = plan->reader->type == kind::union_of && plan->reader->count == writer->count;
        for (uint32_t i = 0; i < writer->count; i++) {
            // Each branch on its own: one the reader cannot take fails only when it is read.
            resolved_node *branch = resolve(writer->branches[i], plan->reader);
            plan->branches[i] = branch;
            // The union is read as written only if branch i lands on the reader's branch i
            // unchanged. ["null","string"] against itself qualifies; against ["string","null"] the
            // branches land on 1 and 0 and the plan stays a writer_union. The action is tested
            // before inner is followed, because a failed branch may have none.
            same = same && branch->what == action::reader_union && branch->reader_branch == i &&
                   branch->inner->what == action::same;
        }
        if (same) {
            plan->what = action::same;
        }
    }

    // Sets one whole factor, as the larger unit is a multiple of the smaller. Date to
    // timestamp-millis multiplies by 86,400,000,000 / 1000 = 86,400,000; timestamp-micros to
    // timestamp-millis divides by 1000.
    void time_unit(resolved_node *plan)
    {
        int64_t from = micros_per_unit(plan->writer->annotation), to = micros_per_unit(plan->reader->annotation);
        plan->what = action::time_unit;
        if (from >= to) {
            plan->multiply = from / to;
        } else {
            plan->divide = to / from;
        }
        // The message is written although nothing has failed yet, because the path is known only
        // now. It suits a count that the divisor does not divide, such as 1500 microseconds read
        // as milliseconds.
        plan->why = copy(where() + "the writer's " + type_text(plan->writer) + " has no exact count in the reader's " +
                         type_text(plan->reader) + ":");
    }

    // The writer's type is not a union here, as resolve() has already opened it. Branch order
    // matters: an int against ["long","int"] takes branch 0 and is promoted, although branch 1 is
    // the same type.
    void reader_union(resolved_node *plan)
    {
        const schema_node *reader = plan->reader;
        for (uint32_t i = 0; i < reader->count; i++) {
            if (matches(plan->writer, reader->branches[i], 0)) {
                plan->what = action::reader_union;
                plan->reader_branch = i;
                plan->inner = resolve(plan->writer, reader->branches[i]);
                // The match was a lighter test than the resolution, so the chosen branch can still
                // fail. The failure then becomes this plan's, and the later branches are not
                // tried.
                failed(plan, plan->inner);
                return;
            }
        }
        fail(plan, "no branch of the reader's union takes the writer's " + type_text(plan->writer));
    }

    // Handles two types of one kind whose annotations have already been accepted. Named types must
    // also agree by name, and a fixed by size, since its length is not in the data.
    void same_kind(resolved_node *plan)
    {
        const schema_node *writer = plan->writer, *reader = plan->reader;
        switch (writer->type) {
        case kind::record:
            if (!same_name(writer, reader)) {
                fail(plan, "the writer's " + type_text(writer) + " is not the reader's " + type_text(reader));
                return;
            }
            record(plan);
            return;
        case kind::enumeration:
            if (!same_name(writer, reader)) {
                fail(plan, "the writer's " + type_text(writer) + " is not the reader's " + type_text(reader));
                return;
            }
            enumeration(plan);
            return;
        case kind::fixed:
            if (!same_name(writer, reader) || writer->size != reader->size) {
                fail(plan, "the writer's " + type_text(writer) + " of " + std::to_string(writer->size) +
                               " bytes is not the reader's " + type_text(reader) + " of " +
                               std::to_string(reader->size));
                return;
            }
            plan->what = action::same;
            return;
        case kind::array:
        case kind::map: {
            path_.push_back(writer->type == kind::array ? "[]" : "[*]");
            plan->what = writer->type == kind::array ? action::array : action::map;
            plan->inner = resolve(writer->items, reader->items);
            path_.pop_back();
            // Items read as written make the whole array or map read as written. Items that cannot
            // be read fail it, even though the data might turn out to be empty.
            if (!failed(plan, plan->inner) && plan->inner->what == action::same) {
                plan->what = action::same;
            }
            return;
        }
        default:
            plan->what = action::same;
            return;
        }
    }

    // Pairs the writer's fields with the reader's in the writer's order, which is the order of the
    // data, then works out which reader's fields need their defaults. The lookup tables hold views
    // into the reader's schema and copy no names.
    void record(resolved_node *plan)
    {
        const schema_node *writer = plan->writer, *reader = plan->reader;
        std::unordered_map<std::string_view, int32_t> by_name, by_alias;
        for (uint32_t i = 0; i < reader->count; i++) {
            const schema_field &field = reader->fields[i];
            // emplace keeps the first entry for a repeated key, so the earliest field wins a
            // shared alias.
            by_name.emplace(std::string_view(field.name, field.name_length), int32_t(i));
            for (uint32_t a = 0; a < field.alias_count; a++) {
                by_alias.emplace(std::string_view(field.aliases[a], field.alias_lengths[a]), int32_t(i));
            }
        }
        plan->what = action::record;
        plan->fields = static_cast<resolved_field *>(memory_.allocate(sizeof(resolved_field) * writer->count));
        records_.push_back(plan);
        std::vector<bool> filled(reader->count, false);
        bool same = writer->count == reader->count;
        for (uint32_t i = 0; i < writer->count; i++) {
            const schema_field &field = writer->fields[i];
            resolved_field &out = *new (&plan->fields[i]) resolved_field;
            out.writer_type = field.type;
            std::string_view name(field.name, field.name_length);
            int32_t index = -1;
            // A real name goes before an alias: a writer's field "id" goes to the reader's "id"
            // even if another reader's field lists "id" as an alias.
            auto named = by_name.find(name);
            if (named != by_name.end()) {
                index = named->second;
            } else if (auto aliased = by_alias.find(name); aliased != by_alias.end()) {
                index = aliased->second;
            }
            // A reader's field is filled once. If a second writer's field leads to it, by name or
            // alias, that one is skipped like an unknown field, its value still being in the data.
            if (index < 0 || filled[size_t(index)]) {
                same = false;
                continue; // the reader has no such field: skipped
            }
            filled[size_t(index)] = true;
            path_.emplace_back(field.name, field.name_length);
            out.reader_index = index;
            out.reader_field = &reader->fields[index];
            out.plan = resolve(field.type, reader->fields[index].type);
            path_.pop_back();
            if (failed(plan, out.plan)) {
                return;
            }
            // Position counts, not the name: a field found by its alias at the same index can
            // still be read as written.
            same = same && index == int32_t(i) && out.plan->what == action::same;
        }
        // in_order means that the matched fields fill the reader's from the front without a gap,
        // leaving the defaults for the tail. For a reader a, b, c, a writer a, x, b gives indexes
        // 0, -1, 1, so first_default is 2 and the order holds. A writer a, c gives 0, 2 and
        // first_default 3, but b is unfilled, so it does not.
        int32_t last = -1;
        plan->in_order = true;
        for (uint32_t i = 0; i < writer->count; i++) {
            int32_t index = plan->fields[i].reader_index;
            if (index >= 0) {
                plan->in_order = plan->in_order && index > last;
                last = index;
            }
        }
        plan->first_default = uint32_t(last + 1);
        for (uint32_t i = 0; i < plan->first_default; i++) {
            plan->in_order = plan->in_order && filled[i];
        }
        // Room for one more than the reader's fields keeps the request above zero bytes for an
        // empty record. The indexes go in ascending order.
        uint32_t *defaults = static_cast<uint32_t *>(memory_.allocate(sizeof(uint32_t) * (reader->count + 1)));
        for (uint32_t i = 0; i < reader->count; i++) {
            if (!filled[i] && !reader->fields[i].default_value) {
                path_.emplace_back(reader->fields[i].name, reader->fields[i].name_length);
                fail(plan, "the reader's field has no default, and the writer's " + type_text(writer) +
                               " has no field of that name");
                path_.pop_back();
                return;
            }
            if (!filled[i]) {
                defaults[plan->default_count++] = i;
            }
        }
        plan->defaults = defaults;
        // Set last, so that a record containing itself was seen as action::record during its own
        // resolution. Such a record therefore stays a record plan, even between identical schemas.
        if (same) {
            plan->what = action::same;
        }
    }

    // Maps the writer's symbol numbers to the reader's. With writer A, B, C and reader C, A with
    // default A, the table is 1, 1, 0: B is missing and takes the default's index.
    void enumeration(resolved_node *plan)
    {
        const schema_node *writer = plan->writer, *reader = plan->reader;
        int32_t *symbols = static_cast<int32_t *>(memory_.allocate(sizeof(int32_t) * writer->count));
        std::unordered_map<std::string_view, int32_t> by_name;
        for (uint32_t i = 0; i < reader->count; i++) {
            by_name.emplace(std::string_view(reader->symbols[i], reader->symbol_lengths[i]), int32_t(i));
        }
        bool same = writer->count == reader->count;
        for (uint32_t i = 0; i < writer->count; i++) {
            auto found = by_name.find(std::string_view(writer->symbols[i], writer->symbol_lengths[i]));
            symbols[i] = found != by_name.end() ? found->second : reader->default_symbol;
            // Equal numbers are enough, since the data carries the number and not the text. A
            // missing symbol whose default happens to have its own index also passes.
            same = same && symbols[i] == int32_t(i);
        }
        plan->what = same ? action::same : action::enumeration;
        plan->symbols = symbols;
        // An unknown symbol does not fail the plan. The message is made ready here, while the path
        // is known, for data that holds such a symbol.
        plan->why = copy(where() + "the reader's " + type_text(reader) + " has no default for the writer's symbol");
    }
};

} // namespace

// Returns the plan for the top pair, or nullptr with the reason in error. The plan points into
// both schemas and lives in memory, so all three must outlast its use. Fields are marked after the
// whole descent, when no plan can change any more.
resolved_node *resolve_schemas(const schema_node *writer, const schema_node *reader, schema_memory &memory,
                               std::string &error)
{
    resolver r(memory);
    resolved_node *plan = r.resolve(writer, reader);
    if (plan->what == action::fail) {
        error = plan->why;
        return nullptr;
    }
    r.mark_same_fields();
    return plan;
}

} // namespace mirvo_codec
