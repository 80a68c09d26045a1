// The schema dialect. simdjson parses the text; this walk imposes the dialect's rules (the
// namespace attribute is not read, records take theirs from "namespace_abc", names are plain
// identifiers, references are qualified and must name a type declared before them) and
// builds the tree in the schema's own memory.
#include "codec/schema.h"

#include <simdjson.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mirvo_codec {

// Blocks form a singly linked list, newest first. The next pointer has to be read before its block
// is freed. Memory goes back as raw blocks and no destructor runs for the objects built inside, so
// types made here must not own anything that needs releasing.
schema_memory::~schema_memory()
{
    for (block *b = blocks_; b;) {
        block *next = b->next;
        std::free(b);
        b = next;
    }
}

// Starts a new block and serves the request from its front; at_ and left_ then describe the
// remainder. What was left of the previous block is given up. Sizes double from the block just
// made: with next_size_ at 1024, a request of 3000 gets a block of 3000 and sets next_size_ to
// 6000. A failed malloc throws before any member changes.
void *schema_memory::allocate_in_new_block(size_t size)
{
    // Rounds the block's own size up to a multiple of 8, so that the data after it starts on an
    // 8-byte boundary: 20 would become 24, and 16 stays 16.
    constexpr size_t header = (sizeof(block) + 7) & ~size_t(7);
    size_t usable = next_size_ > size ? next_size_ : size;
    auto *fresh = static_cast<block *>(std::malloc(header + usable));
    if (!fresh) {
        throw std::bad_alloc();
    }
    fresh->next = blocks_;
    blocks_ = fresh;
    next_size_ = usable * 2;
    char *data = reinterpret_cast<char *>(fresh) + header;
    at_ = data + size;
    left_ = usable - size;
    return data;
}

// Gives the name a schema text uses, which differs from the enumerator for some kinds: int32 is
// "int", int64 is "long". The result is a string literal, so callers may keep the pointer.
const char *kind_name(kind type)
{
    switch (type) {
    case kind::null:
        return "null";
    case kind::boolean:
        return "boolean";
    case kind::int32:
        return "int";
    case kind::int64:
        return "long";
    case kind::float32:
        return "float";
    case kind::float64:
        return "double";
    case kind::bytes:
        return "bytes";
    case kind::string:
        return "string";
    case kind::record:
        return "record";
    case kind::enumeration:
        return "enum";
    case kind::fixed:
        return "fixed";
    case kind::array:
        return "array";
    case kind::map:
        return "map";
    case kind::union_of:
        return "union";
    }
    // Reached only by a value outside the enumerators above, since the switch has no default case.
    return "unknown";
}

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// simdjson reads up to SIMDJSON_PADDING bytes past the text, so it is copied into a buffer
// with that slack, kept per thread.
struct json_parser {
    // Owns the parsed document. Elements taken from it are views that die with the next parse on
    // this thread or when trim replaces the parser, so whatever must outlive parse_schema is
    // copied into the schema's memory.
    simdjson::dom::parser parser;
    std::vector<char> buffer;

    static json_parser &local()
    {
        static thread_local json_parser instance;
        return instance;
    }

    // A one-off huge schema should not pin its buffers for the life of the thread.
    void trim()
    {
        // 1 MiB, applied separately to the text buffer and to the parser's capacity; passing it in
        // either one releases both. Assigning a fresh vector gives the memory back, which clear()
        // would not do.
        constexpr size_t keep = 1 << 20;
        if (buffer.size() > keep || parser.capacity() > keep) {
            buffer = std::vector<char>();
            parser = simdjson::dom::parser();
        }
    }
};

struct json_fail {};

// 1: may start a plain name (letters, underscore); 2: may only follow (digits).
constexpr std::array<unsigned char, 256> make_name_chars()
{
    // Zero-initialised, so a byte not set below, including NUL, '.' and every byte of a non-ASCII
    // character, stays 0 and is refused in a plain name.
    std::array<unsigned char, 256> table{};
    for (int c = 'a'; c <= 'z'; c++) {
        table[size_t(c)] = 1;
        table[size_t(c - 'a' + 'A')] = 1;
    }
    for (int c = '0'; c <= '9'; c++) {
        table[size_t(c)] = 2;
    }
    table[size_t('_')] = 1;
    return table;
}
constexpr std::array<unsigned char, 256> name_chars = make_name_chars();

// The first character must be of class 1, the rest of either class: "_a1" passes, while "1a" and
// the empty string do not. An embedded NUL is of class 0, so a name that passes can be handled as
// a C string as well as by length.
bool is_plain_name(std::string_view name)
{
    if (name.empty() || name_chars[static_cast<unsigned char>(name[0])] != 1) {
        return false;
    }
    for (char c : name) {
        if (!name_chars[static_cast<unsigned char>(c)]) {
            return false;
        }
    }
    return true;
}

// Plain names joined by single dots: a namespace, or a full name. One pass over the text.
bool is_dotted_name(std::string_view name)
{
    // True at the beginning and just after a dot, where a part of the name must start. This
    // refuses ".a" and "a..b", because a dot is not of class 1.
    bool at_start = true;
    for (char c : name) {
        unsigned char kind = name_chars[static_cast<unsigned char>(c)];
        if (at_start) {
            if (kind != 1) {
                return false;
            }
            at_start = false;
        } else if (c == '.') {
            at_start = true;
        } else if (!kind) {
            return false;
        }
    }
    // Still waiting for a part to start means that the text was empty or ended in a dot, as "a."
    // does.
    return !at_start;
}

// Equality with a literal of known length, which the compiler expands in place.
template <size_t N> bool is(std::string_view text, const char (&literal)[N])
{
    // N counts the literal's terminating NUL, hence N - 1. The length is compared first, so memcmp
    // does not read past a shorter text.
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// A string member as simdjson keeps it: NUL-terminated.
bool c_string(element json, std::string_view &text)
{
    // On a value that is not a string this returns false and leaves text as it was. The length is
    // simdjson's own, so a NUL inside the string is within the view, though strlen on the same
    // pointer stops there.
    const char *data;
    size_t length;
    if (json.get_c_str().get(data) != simdjson::SUCCESS ||
        json.get_string_length().get(length) != simdjson::SUCCESS) {
        return false;
    }
    text = std::string_view(data, length);
    return true;
}

struct primitive {
    std::string_view name;
    kind type;
};

constexpr unsigned primitive_count = 8;
// The order matters: find_primitive returns entries by fixed index, and primitive_node uses an
// entry's position as its index into primitive_nodes_. A change here has to be made in
// find_primitive too.
const primitive primitives[primitive_count] = {
    {"string", kind::string}, {"bytes", kind::bytes},     {"int", kind::int32},       {"long", kind::int64},
    {"float", kind::float32}, {"double", kind::float64}, {"boolean", kind::boolean}, {"null", kind::null},
};

// Picks by length first, which leaves at most two names to compare. Returns null for anything
// else, including the complex keywords. The result points into the primitives table, as
// primitive_node requires.
const primitive *find_primitive(std::string_view name)
{
    switch (name.size()) {
    case 3:
        return is(name, "int") ? &primitives[2] : nullptr;
    case 4:
        return is(name, "long") ? &primitives[3] : is(name, "null") ? &primitives[7] : nullptr;
    case 5:
        return is(name, "bytes") ? &primitives[1] : is(name, "float") ? &primitives[4] : nullptr;
    case 6:
        return is(name, "string") ? &primitives[0] : is(name, "double") ? &primitives[5] : nullptr;
    case 7:
        return is(name, "boolean") ? &primitives[6] : nullptr;
    default:
        return nullptr;
    }
}

// These words matter as strings only for the error text in reference: a type written as "array"
// without its attributes gets a more helpful message than an unknown type.
bool is_complex_keyword(std::string_view name)
{
    return is(name, "record") || is(name, "enum") || is(name, "array") || is(name, "map") ||
           is(name, "fixed");
}

std::string in_quotes(std::string_view name)
{
    std::string s = "'";
    s.append(name.data(), name.size());
    s += "'";
    return s;
}

// The attributes of a type or field object that the dialect reads, gathered in one pass.
// A key given twice keeps its last value. "namespace" is deliberately not among them.
struct attributes {
    // A member here holds a usable element only when its has_ flag is set. The flag also keeps an
    // absent attribute apart from one given as JSON null, which matters for "default", where null
    // is a value of its own.
    element type, name, fields, namespace_abc, symbols, size, items, values, default_value, aliases;
    element logical_type, precision, scale;
    bool has_type = false, has_name = false, has_fields = false, has_namespace_abc = false;
    bool has_symbols = false, has_size = false, has_items = false, has_values = false;
    bool has_default = false, has_aliases = false;
    bool has_logical_type = false, has_precision = false, has_scale = false;

    explicit attributes(simdjson::dom::object object)
    {
        for (auto member : object) {
            std::string_view key = member.key;
            // Keys are sorted by length before being compared, so a new attribute must go under
            // the case of its own length: "logicalType" is 11 characters, "namespace_abc" is 13.
            // Keys that match nothing are ignored without an error.
            switch (key.size()) {
            case 4:
                if (is(key, "type")) {
                    type = member.value, has_type = true;
                } else if (is(key, "name")) {
                    name = member.value, has_name = true;
                } else if (is(key, "size")) {
                    size = member.value, has_size = true;
                }
                break;
            case 5:
                if (is(key, "items")) {
                    items = member.value, has_items = true;
                } else if (is(key, "scale")) {
                    scale = member.value, has_scale = true;
                }
                break;
            case 6:
                if (is(key, "fields")) {
                    fields = member.value, has_fields = true;
                } else if (is(key, "values")) {
                    values = member.value, has_values = true;
                }
                break;
            case 7:
                if (is(key, "symbols")) {
                    symbols = member.value, has_symbols = true;
                } else if (is(key, "default")) {
                    default_value = member.value, has_default = true;
                } else if (is(key, "aliases")) {
                    aliases = member.value, has_aliases = true;
                }
                break;
            case 9:
                if (is(key, "precision")) {
                    precision = member.value, has_precision = true;
                }
                break;
            case 11:
                if (is(key, "logicalType")) {
                    logical_type = member.value, has_logical_type = true;
                }
                break;
            case 13:
                if (is(key, "namespace_abc")) {
                    namespace_abc = member.value, has_namespace_abc = true;
                }
                break;
            }
        }
    }
};

// The namespace in effect: NUL-terminated, and up to its first NUL; a null data pointer when
// none is in effect.
using name_space = std::string_view;

// Turns one parsed JSON document into a schema tree in two steps. The first, build, makes the
// nodes, registers named types and queues field defaults; finish_defaults then encodes those
// defaults, which needs complete types. Use one builder per schema, as the names, shared nodes and
// error state belong to that schema.
class schema_builder {
public:
    // The error pointer may be null when the caller wants no message, so each write through it is
    // guarded.
    schema_builder(schema_memory &memory, std::string *error) : memory_(memory), error_(error) {}

    schema_node *build(element json, name_space ns);
    // Checks and encodes the fields' defaults, once every type is complete; the JSON they
    // come from must still be alive.
    bool finish_defaults(size_t text_length);

private:
    // A field's default waiting for its type to be complete. Encoded in the order the fields
    // were declared, except that a record default without a member takes that field's own
    // default, encoded then if not yet.
    struct pending_default {
        // Points into the record's fields array, which is allocated once at its full size and does
        // not move, so the address also serves as the key in default_of_.
        schema_field *field;
        element json;
        const char *record;
        // The state working marks a default whose encoding has begun but not ended. Meeting it
        // again during that time means the default depends on itself.
        enum { waiting, working, done } state;
    };

    schema_memory &memory_;
    std::string *error_;
    // Set once the message names the place of the failure, so that enclosing records do not add
    // theirs. If a field x of record B has a bad type, and B is the type of a field in A, the
    // message names x and B and A adds nothing.
    bool located_ = false;
    // Full names (in the schema's memory) to their types: a short list, searched in turn,
    // and past that a hash table, so that a schema of many types parses in linear time.
    static constexpr size_t few_named = 16;
    // The keys view names held in the schema's memory, not the JSON text. Only the first
    // few_count_ entries are in use.
    std::pair<std::string_view, schema_node *> few_[few_named];
    // From 0 to few_named it is the length of the list. One more than few_named is a marker that
    // the names have moved to the hash table, and it then stays there.
    size_t few_count_ = 0;
    std::unordered_map<std::string_view, schema_node *> named_;
    std::vector<pending_default> defaults_;
    // Gives a field's index in defaults_. A field without an entry here has no default, which
    // encode_default relies on when a record value lacks a member.
    std::unordered_map<const schema_field *, size_t> default_of_;
    // The total of the defaults encoded so far. With default_budget_, which finish_defaults sets,
    // it limits what one schema may store.
    size_t default_bytes_ = 0;
    size_t default_budget_ = 0;
    // A primitive type's node, made once per schema and shared by every use of the type.
    schema_node *primitive_nodes_[primitive_count] = {};

    // Default-initialised: the types made here initialise their members themselves, which
    // the compiler writes as plain stores rather than a block fill.
    template <typename T> T *make() { return new (memory_.allocate(sizeof(T))) T; }
    template <typename T> T *make_array(size_t count)
    {
        // A count of zero still gets room for one element, so the pointer returned refers to real
        // storage. The elements are value-initialised below, which makes pointers null and numbers
        // zero.
        T *items = static_cast<T *>(memory_.allocate(sizeof(T) * (count ? count : 1)));
        for (size_t i = 0; i < count; i++) {
            new (&items[i]) T();
        }
        return items;
    }
    // The copy ends in a NUL that is not part of the text's length, so it can be used with or
    // without a length. Names read from JSON must pass through here or qualify before they are
    // stored in a node.
    const char *copy(std::string_view text)
    {
        char *copied = static_cast<char *>(memory_.allocate(text.size() + 1));
        std::memcpy(copied, text.data(), text.size());
        copied[text.size()] = '\0';
        return copied;
    }

    // Returns null so that functions building a node can write "return fail(...)"; those returning
    // bool call it and return false themselves. A later message replaces an earlier one.
    schema_node *fail(std::string message)
    {
        if (error_) {
            *error_ = std::move(message);
        }
        return nullptr;
    }

    // The namespace in effect, a dot, then the name; the bare name when none is in effect.
    std::string_view qualify(std::string_view name, name_space ns)
    {
        // Tests the pointer and not the length, because a null pointer is what stands for no
        // namespace. The name is copied in this case too, so that the result lives in the schema's
        // memory either way.
        if (!ns.data()) {
            return std::string_view(copy(name), name.size());
        }
        // For the namespace "a.b" and the name "C" the length is 3 + 1 + 1 = 5, and 6 bytes are
        // allocated to hold the NUL.
        size_t length = ns.size() + 1 + name.size();
        char *full = static_cast<char *>(memory_.allocate(length + 1));
        std::memcpy(full, ns.data(), ns.size());
        full[ns.size()] = '.';
        std::memcpy(full + ns.size() + 1, name.data(), name.size());
        full[length] = '\0';
        return std::string_view(full, length);
    }

    // Takes full names only; qualifying a bare name is the caller's work. Returns null for a name
    // not registered so far, which is why a type must be declared before it is referred to.
    schema_node *lookup(std::string_view full_name) const
    {
        if (few_count_ <= few_named) {
            for (size_t i = 0; i < few_count_; i++) {
                if (few_[i].first == full_name) {
                    return few_[i].second;
                }
            }
            return nullptr;
        }
        auto found = named_.find(full_name);
        return found == named_.end() ? nullptr : found->second;
    }

    // Registers a named type and gives the node its name. The text of full_name must be in the
    // schema's memory, since both the lookup key and node->name keep pointing at it; callers pass
    // the result of qualify.
    bool define(schema_node *node, std::string_view full_name)
    {
        if (lookup(full_name)) {
            fail("type " + in_quotes(full_name) + " is defined twice");
            return false;
        }
        if (few_count_ < few_named) {
            few_[few_count_++] = {full_name, node};
        } else {
            // The 17th type moves the 16 listed ones into the table and raises few_count_ to 17.
            // Later types skip this step, and lookup stops reading the list.
            if (few_count_ == few_named) {
                named_.insert(few_, few_ + few_named);
                few_count_++; // from now on the table alone
            }
            named_.emplace(full_name, node);
        }
        // A name that is not null is also how union_of tells a named type from an unnamed one, so
        // nodes that do not pass through here must keep it null.
        node->name = full_name.data();
        node->name_length = full_name.size();
        return true;
    }

    schema_node *new_node(kind type)
    {
        schema_node *node = make<schema_node>();
        node->type = type;
        return node;
    }

    schema_node *primitive_node(const primitive &p)
    {
        // The subtraction gives the entry's index and is valid only for a reference into the
        // primitives table, not for a copy of an entry.
        schema_node *&made = primitive_nodes_[&p - primitives];
        if (!made) {
            made = new_node(p.type);
            // Null is the one primitive whose value takes no bytes when encoded.
            made->zero_size = p.type == kind::null;
        }
        return made;
    }

    // As build; most types in a schema are primitive names, which take the short way.
    schema_node *build_type(element json, name_space ns)
    {
        // Gives the same result as build, which also tries the primitive names before any
        // reference. Checking the element's type first is what allows value_unsafe here.
        if (json.type() == element_type::STRING) {
            if (const primitive *p = find_primitive(json.get_string().value_unsafe())) {
                return primitive_node(*p);
            }
        }
        return build(json, ns);
    }

    // A field's name, kept in the schema's memory, and its hash as zend_string_hash_val
    // computes it.
    void name_field(std::string_view name, schema_field &field)
    {
        field.name = copy(name);
        field.name_length = name.size();
        // Besides its use outside the parser, this hash drives the search for duplicate field
        // names in record, so it must be set before that search.
        field.hash = zend_inline_hash_func(name.data(), name.size());
    }

    bool plain_name(const attributes &json, const char *what, std::string_view &name);
    bool type_name(const attributes &json, const char *what, std::string_view &name);
    bool type_aliases(const attributes &json, const char *what, std::string_view name, name_space ns,
                      schema_node *node);
    bool field_aliases(const attributes &json, std::string_view record_name, schema_field &field);
    bool resolve_default(size_t index, unsigned depth);
    bool encode_default(element json, const schema_node *node, std::string &out, std::string &at,
                        unsigned depth);
    bool wrong_default(const std::string &at, const std::string &what);
    bool too_large(const std::string &out) const
    {
        // The first test keeps the subtraction from wrapping around when the budget is used up.
        // With a budget of 1,100,000 and 1,099,000 bytes stored, an output of 1,000 bytes still
        // fits and one of 1,001 does not.
        return default_bytes_ >= default_budget_ || out.size() > default_budget_ - default_bytes_;
    }
    schema_node *reference(std::string_view name, name_space ns);
    schema_node *record(const attributes &json, name_space ns);
    schema_node *enumeration(const attributes &json, name_space ns);
    schema_node *fixed(const attributes &json, name_space ns);
    schema_node *container(const attributes &json, bool is_map, name_space ns);
    schema_node *union_of(simdjson::dom::array json, name_space ns);
    schema_node *annotated(const attributes &json, schema_node *node);
};

const char *const plain_name_rule = "letters, digits and underscores, not starting with a digit";

schema_node *schema_builder::reference(std::string_view name, name_space ns)
{
    // A dotted reference is taken as a full name; any other is qualified like a declaration.
    bool dotted = name.find('.') != std::string_view::npos;
    // Within the namespace "a.b", "C" is looked up as "a.b.C" and "x.C" as it stands. There is no
    // second attempt without the namespace, so a bare name cannot reach a type declared outside
    // it.
    std::string_view full = dotted ? name : qualify(name, ns);
    schema_node *target = lookup(full);
    if (!target) {
        // Only primitive names are reserved: "record" may name an enum declared before.
        if (is_complex_keyword(name)) {
            return fail("type " + in_quotes(name) + " must be declared as an object with its attributes");
        }
        std::string message = "unknown type " + in_quotes(name);
        // The looked-up form is shown only when it differs from what the schema says, that is,
        // when a namespace was put in front.
        if (!dotted && ns.data()) {
            message += " (looked up as " + in_quotes(full) + ")";
        }
        return fail(message);
    }
    return target;
}

// On success name views the parser's storage and not the schema's memory, so callers copy it
// before keeping it. On failure the message is already set, and what begins it, as in "a record".
bool schema_builder::plain_name(const attributes &json, const char *what, std::string_view &name)
{
    if (!json.has_name || !c_string(json.name, name)) {
        fail(std::string(what) + " needs a \"name\" that is a string");
        return false;
    }
    if (!is_plain_name(name)) {
        fail(std::string(what) + " name " + in_quotes(name) + " is not a plain name (" + plain_name_rule + ")");
        return false;
    }
    return true;
}

// The name of a record, enum or fixed: a plain name that is not a primitive type's, which
// no namespace may define.
bool schema_builder::type_name(const attributes &json, const char *what, std::string_view &name)
{
    if (!plain_name(json, what, name)) {
        return false;
    }
    if (find_primitive(name)) {
        fail(std::string(what) + " name " + in_quotes(name) + " is a primitive type's name, which no type may take");
        return false;
    }
    return true;
}

// A named type's aliases: names or full names, a bare one in the type's namespace.
bool schema_builder::type_aliases(const attributes &json, const char *what, std::string_view name, name_space ns,
                                  schema_node *node)
{
    // A null list of aliases counts as none given, and the node keeps the alias members it was
    // created with.
    if (!json.has_aliases || json.aliases.is_null()) {
        return true;
    }
    simdjson::dom::array list;
    if (json.aliases.get_array().get(list) != simdjson::SUCCESS) {
        fail(std::string(what) + " " + in_quotes(name) + " has \"aliases\" that are not a list of names");
        return false;
    }
    size_t count = list.size();
    // Filled first and attached to the node only once the whole list has passed, so a node does
    // not end up with a count that disagrees with its arrays.
    const char **aliases = make_array<const char *>(count);
    size_t *lengths = make_array<size_t>(count);
    uint32_t index = 0;
    for (element alias_json : list) {
        std::string_view alias;
        if (!c_string(alias_json, alias) || !is_dotted_name(alias)) {
            fail(std::string(what) + " " + in_quotes(name) +
                 (alias_json.is_string() ? " has the alias " + in_quotes(alias) +
                                               ", which is not a name or a full name (" + plain_name_rule +
                                               ", joined by dots)"
                                         : std::string(" has an alias that is not a string")));
            return false;
        }
        // With the namespace "a.b", the alias "Old" is stored as "a.b.Old" and "x.Old" is stored
        // unchanged. For a record, the caller passes the namespace after "namespace_abc" has been
        // applied.
        std::string_view full = alias.find('.') != std::string_view::npos ? std::string_view(copy(alias), alias.size())
                                                                          : qualify(alias, ns);
        aliases[index] = full.data();
        lengths[index] = full.size();
        index++;
    }
    node->aliases = aliases;
    node->alias_lengths = lengths;
    node->alias_count = index;
    return true;
}

bool schema_builder::field_aliases(const attributes &json, std::string_view record_name, schema_field &field)
{
    if (!json.has_aliases || json.aliases.is_null()) {
        return true;
    }
    // The messages below use the field's stored name, so name_field must have run on this field
    // first.
    std::string_view field_name(field.name, field.name_length);
    simdjson::dom::array list;
    if (json.aliases.get_array().get(list) != simdjson::SUCCESS) {
        fail("field " + in_quotes(field_name) + " of record " + in_quotes(record_name) +
             " has \"aliases\" that are not a list of names");
        return false;
    }
    size_t count = list.size();
    const char **aliases = make_array<const char *>(count);
    size_t *lengths = make_array<size_t>(count);
    uint32_t index = 0;
    for (element alias_json : list) {
        std::string_view alias;
        // Only plain names are accepted, as a field has no namespace: an alias with a dot is
        // refused here, though type_aliases would take it.
        if (!c_string(alias_json, alias) || !is_plain_name(alias)) {
            fail("field " + in_quotes(field_name) + " of record " + in_quotes(record_name) +
                 (alias_json.is_string()
                      ? " has the alias " + in_quotes(alias) + ", which is not a plain name (" + plain_name_rule + ")"
                      : std::string(" has an alias that is not a string")));
            return false;
        }
        aliases[index] = copy(alias);
        lengths[index] = alias.size();
        index++;
    }
    field.aliases = aliases;
    field.alias_lengths = lengths;
    field.alias_count = index;
    return true;
}

schema_node *schema_builder::record(const attributes &json, name_space ns)
{
    std::string_view name;
    if (!type_name(json, "a record", name)) {
        return nullptr;
    }
    // Starts as the surrounding namespace and is replaced when "namespace_abc" is a string. It
    // then applies to the record's own name, its aliases and the types inside its fields. A value
    // that is not a string is ignored, and the surrounding namespace stays in effect.
    name_space record_ns = ns;
    std::string_view ns_text;
    if (json.has_namespace_abc && c_string(json.namespace_abc, ns_text)) {
        // Up to a NUL, as every name here is kept; "" is the null namespace.
        ns_text = std::string_view(ns_text.data(), std::strlen(ns_text.data()));
        if (ns_text.empty()) {
            // The default-constructed view has a null pointer, which qualify takes as no
            // namespace: record R is then named "R" and not ".R". This lets a nested record leave
            // the namespace around it.
            record_ns = name_space();
        } else if (!is_dotted_name(ns_text)) {
            return fail("record " + in_quotes(name) + " has the namespace_abc " + in_quotes(ns_text) +
                        ", which is not a namespace (" + plain_name_rule + ", joined by dots)");
        } else {
            record_ns = ns_text;
        }
    }
    simdjson::dom::array fields;
    if (!json.has_fields || json.fields.get_array().get(fields) != simdjson::SUCCESS) {
        return fail("record " + in_quotes(name) + " needs a \"fields\" array");
    }
    size_t count = fields.size();
    if (count == 0) {
        return fail("record " + in_quotes(name) + " has no fields");
    }

    schema_node *node = new_node(kind::record);
    // Registered before its fields, so that they may refer to the record itself.
    if (!define(node, qualify(name, record_ns)) || !type_aliases(json, "record", name, record_ns, node)) {
        return nullptr;
    }
    // Allocated once at full size, because defaults_ and default_of_ hold addresses of its
    // elements. The node's count is set only after the loop, so until then the local index tells
    // how many fields are filled.
    node->fields = make_array<schema_field>(count);
    // Holds until a field whose type takes space clears it. A record of null fields and fixed
    // fields of size 0 keeps it.
    node->zero_size = true;
    uint32_t index = 0;
    uint64_t seen = 0;
    // Past a few dozen fields the filter below is full: names are then looked up here.
    std::optional<std::unordered_set<std::string_view>> many;
    // Above 32 fields a set finds duplicates, which keeps the work linear. Its views refer to the
    // copied names in the schema's memory.
    if (count > 32) {
        many.emplace();
    }
    for (element field_json : fields) {
        simdjson::dom::object field_object;
        if (field_json.get_object().get(field_object) != simdjson::SUCCESS) {
            return fail("field " + std::to_string(index) + " of record " + in_quotes(name) + " is not an object");
        }
        attributes field(field_object);
        std::string_view field_name;
        if (!plain_name(field, "a field", field_name)) {
            // plain_name cannot know the record, so the record's name is added to its message
            // here. Setting located_ keeps the enclosing records from adding theirs.
            if (error_) {
                *error_ += " (record " + in_quotes(name) + ")";
            }
            located_ = true;
            return nullptr;
        }
        schema_field &f = node->fields[index];
        name_field(field_name, f);
        // Names seen so far, by the low bits of their hashes: most fields need no comparison.
        uint64_t bit = uint64_t(1) << (f.hash & 63);
        bool twice = false;
        if (many) {
            twice = !many->emplace(f.name, f.name_length).second;
        } else if (seen & bit) {
            for (uint32_t i = 0; i < index && !twice; i++) {
                twice = node->fields[i].hash == f.hash && node->fields[i].name_length == f.name_length &&
                        std::memcmp(node->fields[i].name, f.name, f.name_length) == 0;
            }
        }
        if (twice) {
            return fail("record " + in_quotes(name) + " has two fields named " + in_quotes(field_name));
        }
        seen |= bit;
        if (field.has_aliases && !field_aliases(field, name, f)) {
            return nullptr;
        }
        if (!field.has_type) {
            return fail("field " + in_quotes(field_name) + " of record " + in_quotes(name) + " has no \"type\"");
        }
        // Types inside the field are built in the record's namespace, not in the one around the
        // record.
        schema_node *type = build_type(field.type, record_ns);
        if (!type) {
            // The innermost field adds its name, since it returns first; the fields around it find
            // located_ set and pass the failure on unchanged.
            if (!located_ && error_) {
                *error_ += " (field " + in_quotes(field_name) + " of record " + in_quotes(name) + ")";
            }
            located_ = true;
            return nullptr;
        }
        f.type = type;
        if (field.has_default) {
            // The index is taken before the push, so it is that of the entry about to be added.
            // Encoding waits because the field's type may be this very record, whose fields are
            // not all known yet.
            default_of_[&f] = defaults_.size();
            defaults_.push_back({&f, field.default_value, node->name, pending_default::waiting});
        }
        node->zero_size = node->zero_size && type->zero_size;
        index++;
    }
    node->count = index;
    return node;
}

schema_node *schema_builder::enumeration(const attributes &json, name_space ns)
{
    // Everything about the symbols is checked before the enum is registered at the end. A record
    // must register earlier because its fields may name it, but nothing inside an enum can refer
    // to a type.
    std::string_view name;
    if (!type_name(json, "an enum", name)) {
        return nullptr;
    }
    simdjson::dom::array symbols;
    if (!json.has_symbols || json.symbols.get_array().get(symbols) != simdjson::SUCCESS) {
        return fail("enum " + in_quotes(name) + " needs a \"symbols\" array");
    }
    size_t count = symbols.size();
    if (count == 0) {
        return fail("enum " + in_quotes(name) + " has no symbols");
    }
    schema_node *node = new_node(kind::enumeration);
    node->symbols = make_array<const char *>(count);
    node->symbol_lengths = make_array<size_t>(count);
    uint32_t index = 0;
    std::optional<std::unordered_set<std::string_view>> many; // for the duplicates of a long list
    if (count > 16) {
        many.emplace();
    }
    for (element symbol_json : symbols) {
        std::string_view symbol;
        if (symbol_json.get_string().get(symbol) != simdjson::SUCCESS) {
            return fail("enum " + in_quotes(name) + " has a symbol that is not a string");
        }
        if (!is_plain_name(symbol)) {
            return fail("enum " + in_quotes(name) + " has the symbol " + in_quotes(symbol) +
                        ", which is not a plain name (" + plain_name_rule + ")");
        }
        bool twice = false;
        // The set holds views into the parser's storage, which lasts for the whole build; the
        // short way below compares with the copies already made.
        if (many) {
            twice = !many->insert(symbol).second;
        } else {
            for (uint32_t i = 0; i < index && !twice; i++) {
                twice = node->symbol_lengths[i] == symbol.size() &&
                        std::memcmp(node->symbols[i], symbol.data(), symbol.size()) == 0;
            }
        }
        if (twice) {
            return fail("enum " + in_quotes(name) + " lists the symbol " + in_quotes(symbol) + " twice");
        }
        node->symbols[index] = copy(symbol);
        node->symbol_lengths[index] = symbol.size();
        index++;
    }
    node->count = index;
    if (json.has_default) {
        std::string_view symbol;
        if (json.default_value.get_string().get(symbol) == simdjson::SUCCESS) {
            // A negative default_symbol means that none is set, so the loop stops at the match. It
            // relies on a new node starting with a negative value.
            for (uint32_t i = 0; i < index && node->default_symbol < 0; i++) {
                if (node->symbol_lengths[i] == symbol.size() &&
                    std::memcmp(node->symbols[i], symbol.data(), symbol.size()) == 0) {
                    node->default_symbol = int32_t(i);
                }
            }
        }
        // Covers both a default that is not a string and a string that is not among the symbols:
        // either leaves default_symbol negative.
        if (node->default_symbol < 0) {
            return fail("enum " + in_quotes(name) + " has a \"default\" that is not one of its symbols");
        }
    }
    // The order keeps a duplicate type name from being reported as an alias problem, and a failure
    // in either step gives null with the message already set.
    return define(node, qualify(name, ns)) && type_aliases(json, "enum", name, ns, node) ? node : nullptr;
}

schema_node *schema_builder::fixed(const attributes &json, name_space ns)
{
    std::string_view name;
    if (!type_name(json, "a fixed type", name)) {
        return nullptr;
    }
    int64_t size;
    // The is_int64 test comes first so that only a JSON integer passes: 12.0 is a double and is
    // refused. Zero is allowed and makes a type that takes no space.
    if (!json.has_size || !json.size.is_int64() || json.size.get_int64().get(size) != simdjson::SUCCESS ||
        size < 0 || size > INT32_MAX) {
        return fail("fixed " + in_quotes(name) + " needs a \"size\" that is an integer from 0 to 2147483647");
    }
    schema_node *node = new_node(kind::fixed);
    node->size = size;
    node->zero_size = size == 0;
    return define(node, qualify(name, ns)) && type_aliases(json, "fixed", name, ns, node) ? node : nullptr;
}

schema_node *schema_builder::container(const attributes &json, bool is_map, name_space ns)
{
    if (is_map ? !json.has_values : !json.has_items) {
        return fail(std::string(is_map ? "a map needs \"values\"" : "an array needs \"items\""));
    }
    // Built in the surrounding namespace, as arrays and maps have none of their own. The
    // container's node is made only after its inner type has succeeded.
    schema_node *inner = build(is_map ? json.values : json.items, ns);
    if (!inner) {
        return nullptr;
    }
    schema_node *node = new_node(is_map ? kind::map : kind::array);
    node->items = inner;
    return node;
}

schema_node *schema_builder::union_of(simdjson::dom::array json, name_space ns)
{
    size_t count = json.size();
    if (count == 0) {
        return fail("a union needs at least one branch");
    }
    schema_node *node = new_node(kind::union_of);
    node->branches = make_array<schema_node *>(count);
    uint32_t index = 0;
    // Unnamed kinds seen, and the named types (distinct nodes are distinct full names).
    uint32_t kinds_seen = 0;
    std::optional<std::unordered_set<const schema_node *>> named_seen; // for a long union
    if (count > 16) {
        named_seen.emplace();
    }
    for (element branch_json : json) {
        schema_node *branch = build_type(branch_json, ns);
        if (!branch) {
            return nullptr;
        }
        // Reached when a branch is itself written as a JSON array. A union inside a record or an
        // array that is a branch is allowed, because that branch's own kind is not a union.
        if (branch->type == kind::union_of) {
            return fail("a union cannot hold another union directly");
        }
        bool named = branch->name != nullptr;
        // One bit per kind, which is enough for unnamed types, as a union may hold one of each. An
        // int and an int with a logical type share a kind, so the two together are refused.
        uint32_t bit = uint32_t(1) << unsigned(branch->type);
        bool twice = (kinds_seen & bit) != 0;
        if (named && named_seen) {
            twice = !named_seen->insert(branch).second;
        } else if (named) {
            // Two different records may share a union, so for named types the kind is not what
            // counts. Comparing nodes suffices, because define allows one node for each full name.
            twice = false;
            for (uint32_t i = 0; i < index && !twice; i++) {
                twice = node->branches[i] == branch;
            }
        }
        if (twice) {
            return fail("a union lists the type " + in_quotes(named ? branch->name : kind_name(branch->type)) +
                        " twice");
        }
        kinds_seen |= named ? 0 : bit;
        // Remembers where null stands in the union. As a repeated null is refused above, this is
        // set at most once.
        if (branch->type == kind::null) {
            node->null_branch = int(index);
        }
        node->branches[index++] = branch;
    }
    node->count = index;
    return node;
}

// A non-negative integer attribute that fits 32 bits.
bool small_count(element json, int32_t &out)
{
    // Leaves out untouched on failure. A number written as 5.0 is not an integer element and is
    // refused, as is a string.
    int64_t value;
    if (!json.is_int64() || json.get_int64().get(value) != simdjson::SUCCESS || value < 0 || value > INT32_MAX) {
        return false;
    }
    out = int32_t(value);
    return true;
}

// The logical type a node's "logicalType" gives it, or none when the name is unknown, the
// underlying type is not the one it is defined on, or a decimal's parameters are out of range.
logical logical_of(const attributes &json, const schema_node &node, int32_t &precision, int32_t &scale)
{
    // An annotation that does not fit is dropped and not reported: none leaves the type as its
    // plain underlying one. When none is returned, precision and scale may already have been
    // written and must not be used.
    std::string_view name;
    if (!json.has_logical_type || json.logical_type.get_string().get(name) != simdjson::SUCCESS) {
        return logical::none;
    }
    kind type = node.type;
    if (is(name, "decimal")) {
        if (type != kind::bytes && type != kind::fixed) {
            return logical::none;
        }
        scale = 0;
        // Precision is required and must be at least 1. Scale may be left out, which means 0, and
        // may not exceed precision: 10 with 2 is accepted, 2 with 10 is not. Precision is read
        // first, so the last comparison sees its real value.
        if (!json.has_precision || !small_count(json.precision, precision) || precision == 0 ||
            (json.has_scale && !small_count(json.scale, scale)) || scale > precision) {
            return logical::none;
        }
        // A fixed of n bytes holds 2^(8n-1)-1 at most: floor((8n-1) log10 2) full digits.
        if (type == kind::fixed &&
            (node.size == 0 || double(precision) > std::floor(double(8 * node.size - 1) * std::log10(2.0)))) {
            // For 4 bytes, 31 * 0.30103 is about 9.33, so a precision of 9 is accepted and 10 is
            // not. Size 0 is tested separately, as it has no bits to hold a digit.
            return logical::none;
        }
        return logical::decimal;
    }
    if (is(name, "uuid")) {
        return type == kind::string ? logical::uuid : logical::none;
    }
    if (is(name, "duration")) {
        return type == kind::fixed && node.size == 12 ? logical::duration : logical::none;
    }
    if (is(name, "date")) {
        return type == kind::int32 ? logical::date : logical::none;
    }
    if (is(name, "time-millis")) {
        return type == kind::int32 ? logical::time_millis : logical::none;
    }
    // The names compared after this point apply to long alone, so one test of the kind serves them
    // all.
    if (type != kind::int64) {
        return logical::none;
    }
    if (is(name, "time-micros")) {
        return logical::time_micros;
    } else if (is(name, "timestamp-millis")) {
        return logical::timestamp_millis;
    } else if (is(name, "timestamp-micros")) {
        return logical::timestamp_micros;
    } else if (is(name, "local-timestamp-millis")) {
        return logical::local_timestamp_millis;
    } else if (is(name, "local-timestamp-micros")) {
        return logical::local_timestamp_micros;
    }
    return logical::none;
}

schema_node *schema_builder::annotated(const attributes &json, schema_node *node)
{
    // Used only when logical_of finds a type. For types other than decimal they stay 0 and are
    // stored as such.
    int32_t precision = 0, scale = 0;
    logical annotation = logical_of(json, *node, precision, scale);
    if (annotation == logical::none) {
        return node;
    }
    // A fixed is annotated in place: its node was just made for this declaration and is registered
    // under its name, so a copy would leave later references finding the plain one.
    if (node->type != kind::fixed) {
        // Primitive nodes are shared by every plain use of the type.
        schema_node *own = new_node(node->type);
        own->zero_size = node->zero_size;
        node = own;
    }
    node->annotation = annotation;
    node->precision = precision;
    node->scale = scale;
    return node;
}

// Names what was found, for the "expected ..., got ..." messages. Both integer types read the
// same, so a number too large for a signed 64-bit integer still shows as an integer.
const char *json_kind(element json)
{
    switch (json.type()) {
    case element_type::ARRAY:
        return "an array";
    case element_type::OBJECT:
        return "an object";
    case element_type::INT64:
    case element_type::UINT64:
        return "an integer";
    case element_type::DOUBLE:
        return "a number";
    case element_type::STRING:
        return "a string";
    case element_type::BOOL:
        return "a boolean";
    case element_type::NULL_VALUE:
        return "null";
    }
    return "a value";
}

void write_varint(std::string &out, int64_t value)
{
    // Zigzag: the sign moves to the lowest bit so that small negative numbers stay short. 1
    // becomes 2 and -1 becomes 1; the right shift by 63 gives all ones for a negative value and
    // zero otherwise.
    uint64_t n = (uint64_t(value) << 1) ^ uint64_t(value >> 63);
    // Seven bits per byte, lowest first, with the top bit set on all but the last. 300 becomes 600
    // and is written as 0xD8 0x04.
    while (n > 0x7F) {
        out += char((n & 0x7F) | 0x80);
        n >>= 7;
    }
    out += char(n);
}

void write_little_endian(std::string &out, uint64_t bits, size_t width)
{
    // Takes the bytes from the value by shifting and not from memory, so the result does not
    // depend on the machine's byte order. The float 1.0, bits 0x3F800000, is written as 00 00 80
    // 3F.
    for (size_t i = 0; i < width; i++) {
        out += char(bits >> (8 * i));
    }
}

// A JSON string's characters as bytes, as Avro writes bytes and fixed defaults: each
// character from U+0000 to U+00FF is the byte of that value. The text is valid UTF-8.
bool latin1_bytes(std::string_view text, std::string &out)
{
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += char(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            // U+00E9 is C3 A9 in UTF-8: the low two bits of C3 give 0xC0, the low six of A9 give
            // 0x29, and together they make 0xE9. The leads C2 and C3 cover exactly U+0080 to
            // U+00FF.
            out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            // Another lead byte means a character above U+00FF, which no single byte can stand
            // for. The output may hold the bytes before it, and the caller discards them.
            return false;
        }
    }
    return true;
}

// Returns false so that callers can end with it directly or use it within a condition. Here at is
// the path inside the value, such as "items[2].name", and is empty when the value as a whole is
// wrong.
bool schema_builder::wrong_default(const std::string &at, const std::string &what)
{
    // The message names the field: set by resolve_default, which knows it.
    if (error_) {
        *error_ = at.empty() ? what : "at " + in_quotes(at) + ", " + what;
    }
    return false;
}

bool schema_builder::encode_default(element json, const schema_node *node, std::string &out, std::string &at,
                                    unsigned depth)
{
    // The text's own nesting does not bound this recursion: a record missing a member goes on into
    // that field's default, which is a different part of the text.
    if (depth > max_depth) {
        return wrong_default(at, "the value is nested too deeply");
    }
    // Captures json by reference and reads its kind only when a failure is reported. Its result is
    // false, so the cases below can return it.
    auto expected = [&](const char *what) {
        return wrong_default(at, std::string("expected ") + what + ", got " + json_kind(json));
    };
    element_type type = json.type();
    switch (node->type) {
    case kind::null:
        // A null adds no bytes; the check of the JSON type is the whole work.
        return type == element_type::NULL_VALUE || expected("null");
    case kind::boolean:
        if (type != element_type::BOOL) {
            return expected("true or false");
        }
        out += json.get_bool().value_unsafe() ? '\1' : '\0';
        return true;
    case kind::int32:
    case kind::int64: {
        int64_t value;
        // An integer above the signed 64-bit range comes as UINT64 and is refused, as is a number
        // written with a fraction or exponent. The narrower range is tested for int alone, and
        // both are then written as the same varint.
        if (type != element_type::INT64 || json.get_int64().get(value) != simdjson::SUCCESS ||
            (node->type == kind::int32 && (value < INT32_MIN || value > INT32_MAX))) {
            return expected(node->type == kind::int32 ? "an integer that fits 32 bits"
                                                       : "an integer that fits 64 bits");
        }
        write_varint(out, value);
        return true;
    }
    case kind::float32:
    case kind::float64: {
        double value;
        if (type == element_type::DOUBLE) {
            value = json.get_double().value_unsafe();
        } else if (type == element_type::INT64) {
            // A whole number such as 0 is a valid default for a float or double, though JSON gives
            // it as an integer element.
            value = double(json.get_int64().value_unsafe());
        } else if (type == element_type::UINT64) {
            value = double(json.get_uint64().value_unsafe());
        } else {
            return expected("a number");
        }
        if (node->type == kind::float64) {
            uint64_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            write_little_endian(out, bits, 8);
            return true;
        }
        // The limit is the largest finite float. Converting a double beyond it would not give a
        // finite float, so it is refused before narrowing; a loss of precision within the range is
        // accepted.
        if (value > 3.4028234663852886e38 || value < -3.4028234663852886e38) {
            return expected("a number within a float's range");
        }
        float narrow = float(value);
        uint32_t bits;
        std::memcpy(&bits, &narrow, sizeof bits);
        write_little_endian(out, bits, 4);
        return true;
    }
    case kind::string: {
        std::string_view text;
        if (json.get_string().get(text) != simdjson::SUCCESS) {
            return expected("a string");
        }
        // The length counts the bytes of the UTF-8 text, not its characters: "é" is written with
        // length 2.
        write_varint(out, int64_t(text.size()));
        out.append(text.data(), text.size());
        return true;
    }
    case kind::bytes:
    case kind::fixed: {
        std::string_view text;
        if (json.get_string().get(text) != simdjson::SUCCESS) {
            return expected("a string");
        }
        std::string bytes;
        if (!latin1_bytes(text, bytes)) {
            return wrong_default(at, "a string of bytes holds only the characters U+0000 to U+00FF");
        }
        if (node->type == kind::fixed) {
            // Compared after decoding, because a character may take two bytes in the JSON text and
            // give one here.
            if (int64_t(bytes.size()) != node->size) {
                return wrong_default(at, "expected " + std::to_string(node->size) + " bytes for fixed " +
                                             in_quotes(node->name) + ", got " + std::to_string(bytes.size()));
            }
        } else {
            // A bytes value carries its length; a fixed does not, as its size is known from the
            // schema.
            write_varint(out, int64_t(bytes.size()));
        }
        out += bytes;
        return true;
    }
    case kind::enumeration: {
        std::string_view text;
        if (json.get_string().get(text) != simdjson::SUCCESS) {
            return expected("a symbol as a string");
        }
        for (uint32_t i = 0; i < node->count; i++) {
            if (node->symbol_lengths[i] == text.size() && std::memcmp(node->symbols[i], text.data(), text.size()) == 0) {
                // An enum value is written as the position of its symbol, so the order of the
                // symbols in the schema decides the bytes.
                write_varint(out, i);
                return true;
            }
        }
        return wrong_default(at, in_quotes(text) + " is not a symbol of enum " + in_quotes(node->name));
    }
    case kind::array:
    case kind::map: {
        bool is_map = node->type == kind::map;
        // The length of the path on entry. Each step appends to at and cuts it back to this length
        // on success; on failure it is left long, so the message shows where the value went wrong.
        size_t base = at.size();
        if (is_map) {
            simdjson::dom::object object;
            if (json.get_object().get(object) != simdjson::SUCCESS) {
                return expected("an object");
            }
            // The count and the loop both include a repeated key each time it appears, so the
            // number written agrees with the entries after it.
            if (object.size()) {
                write_varint(out, int64_t(object.size()));
            }
            for (auto member : object) {
                std::string_view key = member.key;
                write_varint(out, int64_t(key.size()));
                out.append(key.data(), key.size());
                at.append("[").append(key.data(), key.size()).append("]");
                if (!encode_default(member.value, node->items, out, at, depth + 1)) {
                    return false;
                }
                // Checked after each entry and not just at the end, so that an oversized value
                // stops soon after passing the budget.
                if (too_large(out)) {
                    return wrong_default(at, "the value is too large");
                }
                at.resize(base);
            }
        } else {
            simdjson::dom::array list;
            if (json.get_array().get(list) != simdjson::SUCCESS) {
                return expected("an array");
            }
            // No count is written for an empty list, because the closing zero alone stands for it.
            if (list.size()) {
                write_varint(out, int64_t(list.size()));
            }
            size_t position = 0;
            for (element item : list) {
                at += "[" + std::to_string(position++) + "]";
                if (!encode_default(item, node->items, out, at, depth + 1)) {
                    return false;
                }
                if (too_large(out)) {
                    return wrong_default(at, "the value is too large");
                }
                at.resize(base);
            }
        }
        // A count of zero ends the array or map. The int array [5, -1] is written as 04 0A 01 00:
        // the count 2, the two items, then this byte.
        out += '\0';
        return true;
    }
    case kind::union_of:
        // A union's default is a value of its first branch.
        out += '\0';
        // The zero byte written before this is the index of branch 0. The depth is not raised, as
        // the first branch cannot be a union itself and so this step cannot repeat without another
        // level between.
        if (!encode_default(json, node->branches[0], out, at, depth)) {
            // The remark is added once: when unions lie inside one another through records or
            // arrays, the outer ones find it there already.
            if (error_ && error_->find("first branch") == std::string::npos) {
                *error_ += " (a union's default is a value of its first branch)";
            }
            return false;
        }
        return true;
    case kind::record: {
        simdjson::dom::object object;
        if (json.get_object().get(object) != simdjson::SUCCESS) {
            return expected("an object");
        }
        // Members by name; a key given twice keeps its last value.
        std::unordered_map<std::string_view, element> members;
        for (auto member : object) {
            members[member.key] = member.value;
        }
        size_t base = at.size();
        // Fields are written in the schema's order, whatever order the JSON object has, because
        // the encoding carries no names. Members of the object that match no field are ignored.
        for (uint32_t i = 0; i < node->count; i++) {
            const schema_field &field = node->fields[i];
            std::string_view field_name(field.name, field.name_length);
            auto found = members.find(field_name);
            // Puts a dot between steps but not at the beginning, giving paths such as "a.b[0].c".
            if (!at.empty()) {
                at += '.';
            }
            at.append(field_name.data(), field_name.size());
            if (found != members.end()) {
                if (!encode_default(found->second, field.type, out, at, depth + 1)) {
                    return false;
                }
            } else {
                // The member is absent: the field's own default stands in for it.
                auto pending = default_of_.find(&field);
                if (pending == default_of_.end()) {
                    return wrong_default(at, "the member is missing and the field has no default");
                }
                // Example: a record Node with a field next of type Node and the default {}.
                // Encoding that default finds next missing and asks for the same default again,
                // which would not end.
                if (defaults_[pending->second].state == pending_default::working) {
                    return wrong_default(at, "the member is missing and the field's own default contains itself");
                }
                // May encode a default declared later than the one in progress; finish_defaults
                // then finds it done. If it fails, it writes its own message and sets located_,
                // which the outer resolve_default leaves alone.
                if (!resolve_default(pending->second, depth + 1)) {
                    return false;
                }
                // The bytes already encoded for the field are repeated as they are, since its type
                // is the same here. This is how output can outgrow the text, and why the size is
                // tested right after.
                out.append(reinterpret_cast<const char *>(field.default_value), field.default_length);
            }
            if (too_large(out)) {
                return wrong_default(at, "the value is too large");
            }
            at.resize(base);
        }
        return true;
    }
    }
    return wrong_default(at, "its type has no defaults");
}

// Encodes one field's default, once; a failure names the field and where in the value.
bool schema_builder::resolve_default(size_t index, unsigned depth)
{
    // The reference stays valid through the recursion below because defaults_ gets no new entries
    // once build has finished.
    pending_default &pending = defaults_[index];
    if (pending.state == pending_default::done) {
        return true;
    }
    // Must be set before encoding starts, as encode_default reads it to detect a default that
    // contains itself.
    pending.state = pending_default::working;
    std::string bytes, at;
    schema_field *field = pending.field;
    // The second test catches a value that no container check saw, such as one long string. As
    // wrong_default returns false, negating it sets the message and enters the failure branch in
    // one expression.
    if (!encode_default(pending.json, field->type, bytes, at, depth) ||
        (too_large(bytes) && !wrong_default(at, "the value is too large"))) {
        // An inner default that failed has already named its field, so the prefix is added once,
        // for the field where the problem lies.
        if (error_ && !located_) {
            *error_ = "the default of field " + in_quotes(std::string_view(field->name, field->name_length)) +
                      " of record " + in_quotes(pending.record) + " is not a value of its type: " + *error_;
        }
        located_ = true;
        return false;
    }
    default_bytes_ += bytes.size();
    // A null default encodes to no bytes but still gets storage of its own, with a length of 0.
    unsigned char *held = static_cast<unsigned char *>(memory_.allocate(bytes.size() ? bytes.size() : 1));
    std::memcpy(held, bytes.data(), bytes.size());
    field->default_value = held;
    field->default_length = bytes.size();
    // Set last: a record default that reads this one takes the pointer and length as soon as the
    // state says done.
    pending.state = pending_default::done;
    return true;
}

// Call it once, after build has succeeded. A text of 1,000 bytes allows 1,048,576 + 64,000 =
// 1,112,576 bytes of encoded defaults in total. It goes in order of declaration, and entries done
// early for a record default return at once.
bool schema_builder::finish_defaults(size_t text_length)
{
    // Record defaults may repeat field defaults, so a text can describe far more bytes than
    // it holds: bounded in proportion to it.
    default_budget_ = (size_t(1) << 20) + 64 * text_length;
    for (size_t i = 0; i < defaults_.size(); i++) {
        if (!resolve_default(i, 0)) {
            return false;
        }
    }
    return true;
}

// Dispatches on the form of the JSON: an array is a union, an object is a declaration or an
// annotated type, and a string is a name. Returns null with the message set on failure. The
// namespace is that of the nearest enclosing record, or none at the top.
schema_node *schema_builder::build(element json, name_space ns)
{
    // The JSON parser bounds the nesting of the text, and so the depth of this recursion.
    std::string_view type_name;
    switch (json.type()) {
    case element_type::STRING:
        type_name = json.get_string().value_unsafe();
        break;
    case element_type::ARRAY:
        return union_of(json.get_array().value_unsafe(), ns);
    case element_type::OBJECT: {
        attributes object(json.get_object().value_unsafe());
        // The "type" inside a type object must be a string, so {"type": {"type": "int"}} is
        // refused here. A field's "type" may be an object or a list, since record passes it to
        // build_type.
        if (!object.has_type || object.type.get_string().get(type_name) != simdjson::SUCCESS) {
            return fail("a type object needs a \"type\" that is a string");
        }
        if (is(type_name, "record")) {
            return record(object, ns);
        } else if (is(type_name, "enum")) {
            return enumeration(object, ns);
        } else if (is(type_name, "fixed")) {
            schema_node *node = fixed(object, ns);
            // The logical type is applied after fixed has succeeded, as it depends on the size.
            return node && object.has_logical_type ? annotated(object, node) : node;
        } else if (is(type_name, "array") || is(type_name, "map")) {
            return container(object, is(type_name, "map"), ns);
        }
        if (const primitive *p = find_primitive(type_name)) {
            return object.has_logical_type ? annotated(object, primitive_node(*p)) : primitive_node(*p);
        }
        // Any other name is a reference to a declared type: {"type": "a.B"} means the same as
        // "a.B", and the object's other attributes are not used.
        break;
    }
    default:
        return fail("a type must be a type name, an object or an array");
    }
    // Primitive names come before references. Since type_name refuses them to declared types, no
    // declaration can be hidden by this.
    if (const primitive *p = find_primitive(type_name)) {
        return primitive_node(*p);
    }
    return reference(type_name, ns);
}

} // namespace

bool parse_schema(const char *text, size_t length, parsed_schema &out, std::string *error)
{
    json_parser &json = json_parser::local();
    // The buffer only grows here, so its size may exceed the current text; the length passed to
    // the parser marks the real end.
    if (json.buffer.size() < length + simdjson::SIMDJSON_PADDING) {
        json.buffer.resize(length + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(json.buffer.data(), text, length);

    element root;
    // The false tells simdjson not to make its own padded copy, as the buffer already has the
    // slack it needs.
    simdjson::error_code code = json.parser.parse(json.buffer.data(), length, false).get(root);
    bool ok = false;
    if (code != simdjson::SUCCESS) {
        if (error) {
            *error = std::string("not valid JSON: ") + simdjson::error_message(code);
        }
    } else if (root.type() != element_type::OBJECT && root.type() != element_type::ARRAY) {
        if (error) {
            *error = "the top level must be a JSON object or array";
        }
    } else {
        out.memory.expect(length);
        schema_builder builder(out.memory, error);
        out.root = builder.build(root, name_space());
        // Has to run before trim, since the queued defaults still refer to the parsed JSON. It is
        // skipped when build fails, as some types may then be incomplete.
        ok = out.root != nullptr && builder.finish_defaults(length);
    }
    // Comes last, because it may replace the parser that owns the document root refers to.
    json.trim();
    return ok;
}

} // namespace mirvo_codec
