// The schema dialect. simdjson parses the text; this walk imposes the dialect's rules (the
// namespace attribute is not read, records take theirs from "namespace_abc", names are plain
// identifiers, references are qualified and must name a type declared before them) and
// builds the libavro schema node by node, so that libavro's own JSON parser is never used.
#include "codec/schema.h"
#include "codec/arena.h"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace mirvo_codec {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// simdjson reads up to SIMDJSON_PADDING bytes past the text, so it is copied into a buffer
// with that slack, kept per thread.
struct json_parser {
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

// Equality with a literal of known length, which the compiler expands in place.
template <size_t N> bool is(std::string_view text, const char (&literal)[N])
{
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// A string member as simdjson keeps it: NUL-terminated, so libavro can take it as it is.
bool c_string(element json, std::string_view &text)
{
    const char *data;
    size_t length;
    if (json.get_c_str().get(data) != simdjson::SUCCESS ||
        json.get_string_length().get(length) != simdjson::SUCCESS) {
        return false;
    }
    text = std::string_view(data, length);
    return true;
}

const char *arena_string(std::string_view text)
{
    char *copy = static_cast<char *>(arena::local().allocate(text.size() + 1));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// A field's name, kept in the arena (the parser's copy goes with the next parse, which a
// nested call may start), and its hash as zend_string_hash_val computes it.
void copy_field_name(std::string_view name, schema_field &field)
{
    field.name = arena_string(name);
    field.name_length = name.size();
    field.hash = zend_inline_hash_func(name.data(), name.size());
}

struct primitive {
    std::string_view name;
    avro_type_t type;
};

constexpr unsigned primitive_count = 8;
const primitive primitives[primitive_count] = {
    {"string", AVRO_STRING}, {"bytes", AVRO_BYTES},   {"int", AVRO_INT32},       {"long", AVRO_INT64},
    {"float", AVRO_FLOAT},   {"double", AVRO_DOUBLE}, {"boolean", AVRO_BOOLEAN}, {"null", AVRO_NULL},
};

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
    element type, name, fields, namespace_abc, symbols, size, items, values;
    bool has_type = false, has_name = false, has_fields = false, has_namespace_abc = false;
    bool has_symbols = false, has_size = false, has_items = false, has_values = false;

    explicit attributes(simdjson::dom::object object)
    {
        for (auto member : object) {
            std::string_view key = member.key;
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

// The namespace in effect: NUL-terminated, and up to its first NUL, as libavro reads it; a
// null data pointer when none is in effect.
using name_space = std::string_view;

class schema_builder {
public:
    explicit schema_builder(std::string *error) : error_(error) {}

    schema_node *build(element json, name_space ns, avro_schema_t &avro_out);

private:
    struct named_type {
        const char *full_name;
        size_t length;
        schema_node *node;
    };
    // A primitive type's node and its libavro schema, made once per parse and shared by
    // every use of the type.
    struct primitive_type {
        schema_node node;
        avro_obj_t avro;
    };

    std::string *error_;
    bool located_ = false;
    named_type *named_ = nullptr;
    size_t named_count_ = 0;
    size_t named_capacity_ = 0;
    primitive_type *primitive_types_[primitive_count] = {};

    schema_node *fail(std::string message)
    {
        if (error_) {
            *error_ = std::move(message);
        }
        return nullptr;
    }

    // The namespace in effect, a dot, then the name; the bare name when none is in effect.
    static std::string_view qualify(std::string_view name, name_space ns)
    {
        if (!ns.data()) {
            return std::string_view(arena_string(name), name.size());
        }
        size_t length = ns.size() + 1 + name.size();
        char *full = static_cast<char *>(arena::local().allocate(length + 1));
        std::memcpy(full, ns.data(), ns.size());
        full[ns.size()] = '.';
        std::memcpy(full + ns.size() + 1, name.data(), name.size());
        full[length] = '\0';
        return std::string_view(full, length);
    }

    schema_node *lookup(std::string_view full_name) const
    {
        for (size_t i = 0; i < named_count_; i++) {
            if (named_[i].length == full_name.size() &&
                std::memcmp(named_[i].full_name, full_name.data(), full_name.size()) == 0) {
                return named_[i].node;
            }
        }
        return nullptr;
    }

    bool define(schema_node *node, std::string_view full_name)
    {
        if (lookup(full_name)) {
            fail("type " + in_quotes(full_name) + " is defined twice");
            return false;
        }
        if (named_count_ == named_capacity_) {
            size_t capacity = named_capacity_ ? 2 * named_capacity_ : 8;
            named_type *grown = arena_array<named_type>(capacity);
            if (named_count_) {
                std::memcpy(grown, named_, named_count_ * sizeof(named_type));
            }
            named_ = grown;
            named_capacity_ = capacity;
        }
        named_[named_count_++] = {full_name.data(), full_name.size(), node};
        node->name = full_name.data();
        return true;
    }

    schema_node *new_node(avro_type_t type, avro_schema_t avro, avro_schema_t &avro_out)
    {
        avro_out = avro;
        if (!avro) {
            return fail(std::string("libavro refused the type: ") + avro_strerror());
        }
        schema_node *node = arena_new<schema_node>();
        node->type = type;
        node->avro = avro;
        node->null_branch = -1;
        return node;
    }

    // libavro's own primitive schemas are process-wide objects whose reference counts every
    // thread would share; these are initialised as libavro initialises its own and are
    // released with the rest of the parse.
    schema_node *primitive_node(const primitive &p, avro_schema_t &avro_out)
    {
        primitive_type *&made = primitive_types_[&p - primitives];
        if (!made) {
            made = arena_new<primitive_type>();
            made->avro.type = p.type;
            made->avro.class_type = AVRO_SCHEMA;
            made->avro.refcount = 1;
            made->node.type = p.type;
            made->node.avro = &made->avro;
            made->node.null_branch = -1;
            made->node.zero_size = p.type == AVRO_NULL;
        }
        avro_out = &made->avro;
        return &made->node;
    }

    // As build; most types in a schema are primitive names, which take the short way.
    schema_node *build_type(element json, name_space ns, avro_schema_t &avro_out)
    {
        if (json.type() == element_type::STRING) {
            if (const primitive *p = find_primitive(json.get_string().value_unsafe())) {
                return primitive_node(*p, avro_out);
            }
        }
        return build(json, ns, avro_out);
    }

    bool plain_name(const attributes &json, const char *kind, std::string_view &name);
    schema_node *reference(std::string_view name, name_space ns, avro_schema_t &avro_out);
    schema_node *record(const attributes &json, name_space ns, avro_schema_t &avro_out);
    schema_node *enumeration(const attributes &json, name_space ns, avro_schema_t &avro_out);
    schema_node *fixed(const attributes &json, name_space ns, avro_schema_t &avro_out);
    schema_node *container(const attributes &json, bool is_map, name_space ns, avro_schema_t &avro_out);
    schema_node *union_of(simdjson::dom::array json, name_space ns, avro_schema_t &avro_out);
};

schema_node *schema_builder::reference(std::string_view name, name_space ns, avro_schema_t &avro_out)
{
    if (is_complex_keyword(name)) {
        return fail("type " + in_quotes(name) + " must be declared as an object with its attributes");
    }
    // A dotted reference is taken as a full name; any other is qualified like a declaration.
    bool dotted = name.find('.') != std::string_view::npos;
    std::string_view full = dotted ? name : qualify(name, ns);
    schema_node *target = lookup(full);
    if (!target) {
        std::string message = "unknown type " + in_quotes(name);
        if (!dotted && ns.data()) {
            message += " (looked up as " + in_quotes(full) + ")";
        }
        return fail(message);
    }
    avro_out = avro_schema_link(target->avro);
    if (!avro_out) {
        return fail(std::string("libavro refused the reference: ") + avro_strerror());
    }
    return target;
}

bool schema_builder::plain_name(const attributes &json, const char *kind, std::string_view &name)
{
    if (!json.has_name || !c_string(json.name, name)) {
        fail(std::string(kind) + " needs a \"name\" that is a string");
        return false;
    }
    if (!is_plain_name(name)) {
        fail(std::string(kind) + " name " + in_quotes(name) +
             " is not a plain name (letters, digits and underscores, not starting with a digit)");
        return false;
    }
    return true;
}

schema_node *schema_builder::record(const attributes &json, name_space ns, avro_schema_t &avro_out)
{
    std::string_view name;
    if (!plain_name(json, "a record", name)) {
        return nullptr;
    }
    name_space record_ns = ns;
    std::string_view ns_text;
    if (json.has_namespace_abc && c_string(json.namespace_abc, ns_text)) {
        record_ns = name_space(ns_text.data(), std::strlen(ns_text.data()));
    }
    simdjson::dom::array fields;
    if (!json.has_fields || json.fields.get_array().get(fields) != simdjson::SUCCESS) {
        return fail("record " + in_quotes(name) + " needs a \"fields\" array");
    }
    size_t count = fields.size();
    if (count == 0) {
        return fail("record " + in_quotes(name) + " has no fields");
    }

    schema_node *node = new_node(AVRO_RECORD, avro_schema_record(name.data(), record_ns.data()), avro_out);
    // Registered before its fields, so that they may refer to the record itself.
    if (!node || !define(node, qualify(name, record_ns))) {
        return nullptr;
    }
    node->fields = arena_array<schema_field>(count);
    node->zero_size = true;

    uint32_t index = 0;
    uint64_t seen = 0;
    for (element field_json : fields) {
        simdjson::dom::object field_object;
        if (field_json.get_object().get(field_object) != simdjson::SUCCESS) {
            return fail("field " + std::to_string(index) + " of record " + in_quotes(name) + " is not an object");
        }
        attributes field(field_object);
        std::string_view field_name;
        if (!plain_name(field, "a field", field_name)) {
            if (error_) {
                *error_ += " (record " + in_quotes(name) + ")";
            }
            located_ = true;
            return nullptr;
        }
        schema_field &f = node->fields[index];
        copy_field_name(field_name, f);
        // Names seen so far, by the low bits of their hashes: most fields need no comparison.
        uint64_t bit = uint64_t(1) << (f.hash & 63);
        if (seen & bit) {
            for (uint32_t i = 0; i < index; i++) {
                if (node->fields[i].hash == f.hash && node->fields[i].name_length == f.name_length &&
                    std::memcmp(node->fields[i].name, f.name, f.name_length) == 0) {
                    return fail("record " + in_quotes(name) + " has two fields named " +
                                in_quotes(field_name));
                }
            }
        }
        seen |= bit;
        if (!field.has_type) {
            return fail("field " + in_quotes(field_name) + " of record " + in_quotes(name) + " has no \"type\"");
        }
        avro_schema_t field_avro;
        schema_node *type = build_type(field.type, record_ns, field_avro);
        if (!type) {
            if (!located_ && error_) {
                *error_ += " (field " + in_quotes(field_name) + " of record " + in_quotes(name) + ")";
            }
            located_ = true;
            return nullptr;
        }
        f.type = type;
        if (avro_schema_record_field_append(node->avro, f.name, field_avro) != 0) {
            return fail(std::string("libavro refused field ") + in_quotes(field_name) + ": " + avro_strerror());
        }
        node->zero_size = node->zero_size && type->zero_size;
        index++;
    }
    node->count = index;
    return node;
}

schema_node *schema_builder::enumeration(const attributes &json, name_space ns, avro_schema_t &avro_out)
{
    std::string_view name;
    if (!plain_name(json, "an enum", name)) {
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
    schema_node *node = new_node(AVRO_ENUM, avro_schema_enum_ns(name.data(), ns.data()), avro_out);
    if (!node) {
        return nullptr;
    }
    node->symbols = arena_array<const char *>(count);
    node->symbol_lengths = arena_array<size_t>(count);
    uint32_t index = 0;
    for (element symbol_json : symbols) {
        std::string_view symbol;
        if (symbol_json.get_string().get(symbol) != simdjson::SUCCESS) {
            return fail("enum " + in_quotes(name) + " has a symbol that is not a string");
        }
        for (uint32_t i = 0; i < index; i++) {
            if (node->symbol_lengths[i] == symbol.size() &&
                std::memcmp(node->symbols[i], symbol.data(), symbol.size()) == 0) {
                return fail("enum " + in_quotes(name) + " lists the symbol " + in_quotes(symbol) + " twice");
            }
        }
        node->symbols[index] = arena_string(symbol);
        node->symbol_lengths[index] = symbol.size();
        if (avro_schema_enum_symbol_append(node->avro, node->symbols[index]) != 0) {
            return fail(std::string("libavro refused symbol ") + in_quotes(symbol) + ": " + avro_strerror());
        }
        index++;
    }
    node->count = index;
    return define(node, qualify(name, ns)) ? node : nullptr;
}

schema_node *schema_builder::fixed(const attributes &json, name_space ns, avro_schema_t &avro_out)
{
    std::string_view name;
    if (!plain_name(json, "a fixed type", name)) {
        return nullptr;
    }
    int64_t size;
    if (!json.has_size || !json.size.is_int64() || json.size.get_int64().get(size) != simdjson::SUCCESS ||
        size < 0 || size > INT32_MAX) {
        return fail("fixed " + in_quotes(name) + " needs a \"size\" that is an integer from 0 to 2147483647");
    }
    schema_node *node = new_node(AVRO_FIXED, avro_schema_fixed_ns(name.data(), ns.data(), size), avro_out);
    if (!node) {
        return nullptr;
    }
    node->size = size;
    node->zero_size = size == 0;
    return define(node, qualify(name, ns)) ? node : nullptr;
}

schema_node *schema_builder::container(const attributes &json, bool is_map, name_space ns,
                                       avro_schema_t &avro_out)
{
    if (is_map ? !json.has_values : !json.has_items) {
        return fail(std::string(is_map ? "a map needs \"values\"" : "an array needs \"items\""));
    }
    avro_schema_t inner_avro;
    schema_node *inner = build(is_map ? json.values : json.items, ns, inner_avro);
    if (!inner) {
        return nullptr;
    }
    avro_schema_t avro = is_map ? avro_schema_map(inner_avro) : avro_schema_array(inner_avro);
    schema_node *node = new_node(is_map ? AVRO_MAP : AVRO_ARRAY, avro, avro_out);
    if (node) {
        node->items = inner;
    }
    return node;
}

schema_node *schema_builder::union_of(simdjson::dom::array json, name_space ns, avro_schema_t &avro_out)
{
    size_t count = json.size();
    if (count == 0) {
        return fail("a union needs at least one branch");
    }
    schema_node *node = new_node(AVRO_UNION, avro_schema_union(), avro_out);
    if (!node) {
        return nullptr;
    }
    node->branches = arena_array<schema_node *>(count);
    uint32_t index = 0;
    for (element branch_json : json) {
        avro_schema_t branch_avro;
        schema_node *branch = build_type(branch_json, ns, branch_avro);
        if (!branch) {
            return nullptr;
        }
        if (branch->type == AVRO_UNION) {
            return fail("a union cannot hold another union directly");
        }
        for (uint32_t i = 0; i < index; i++) {
            schema_node *other = node->branches[i];
            bool named = branch->name != nullptr;
            if (other->type == branch->type && (!named || std::strcmp(other->name, branch->name) == 0)) {
                return fail("a union lists the type " +
                            in_quotes(named ? branch->name : avro_schema_type_name(branch->avro)) + " twice");
            }
        }
        if (avro_schema_union_append(node->avro, branch_avro) != 0) {
            return fail(std::string("libavro refused a union branch: ") + avro_strerror());
        }
        if (branch->type == AVRO_NULL) {
            node->null_branch = int(index);
        }
        node->branches[index++] = branch;
    }
    node->count = index;
    return node;
}

schema_node *schema_builder::build(element json, name_space ns, avro_schema_t &avro_out)
{
    // The JSON parser bounds the nesting of the text, and so the depth of this recursion.
    std::string_view type_name;
    switch (json.type()) {
    case element_type::STRING:
        type_name = json.get_string().value_unsafe();
        break;
    case element_type::ARRAY:
        return union_of(json.get_array().value_unsafe(), ns, avro_out);
    case element_type::OBJECT: {
        attributes object(json.get_object().value_unsafe());
        if (!object.has_type || object.type.get_string().get(type_name) != simdjson::SUCCESS) {
            return fail("a type object needs a \"type\" that is a string");
        }
        if (is(type_name, "record")) {
            return record(object, ns, avro_out);
        } else if (is(type_name, "enum")) {
            return enumeration(object, ns, avro_out);
        } else if (is(type_name, "fixed")) {
            return fixed(object, ns, avro_out);
        } else if (is(type_name, "array") || is(type_name, "map")) {
            return container(object, is(type_name, "map"), ns, avro_out);
        }
        break;
    }
    default:
        return fail("a type must be a type name, an object or an array");
    }
    if (const primitive *p = find_primitive(type_name)) {
        return primitive_node(*p, avro_out);
    }
    return reference(type_name, ns, avro_out);
}

} // namespace

bool parse_schema(const char *text, size_t length, parsed_schema &out, std::string *error)
{
    json_parser &json = json_parser::local();
    if (json.buffer.size() < length + simdjson::SIMDJSON_PADDING) {
        json.buffer.resize(length + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(json.buffer.data(), text, length);

    element root;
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
        schema_builder builder(error);
        out.root = builder.build(root, name_space(), out.avro);
        ok = out.root != nullptr;
    }
    json.trim();
    return ok;
}

} // namespace mirvo_codec
