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
#include <string_view>
#include <vector>

namespace mirvo_codec {

schema_memory::~schema_memory()
{
    for (block *b = blocks_; b;) {
        block *next = b->next;
        std::free(b);
        b = next;
    }
}

void *schema_memory::allocate_in_new_block(size_t size)
{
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
    return "unknown";
}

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

// A string member as simdjson keeps it: NUL-terminated.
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

struct primitive {
    std::string_view name;
    kind type;
};

constexpr unsigned primitive_count = 8;
const primitive primitives[primitive_count] = {
    {"string", kind::string}, {"bytes", kind::bytes},     {"int", kind::int32},       {"long", kind::int64},
    {"float", kind::float32}, {"double", kind::float64}, {"boolean", kind::boolean}, {"null", kind::null},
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
    element logical_type, precision, scale;
    bool has_type = false, has_name = false, has_fields = false, has_namespace_abc = false;
    bool has_symbols = false, has_size = false, has_items = false, has_values = false;
    bool has_logical_type = false, has_precision = false, has_scale = false;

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

class schema_builder {
public:
    schema_builder(schema_memory &memory, std::string *error) : memory_(memory), error_(error) {}

    schema_node *build(element json, name_space ns);

private:
    struct named_type {
        const char *full_name;
        size_t length;
        schema_node *node;
    };

    schema_memory &memory_;
    std::string *error_;
    bool located_ = false;
    named_type *named_ = nullptr;
    size_t named_count_ = 0;
    size_t named_capacity_ = 0;
    // A primitive type's node, made once per schema and shared by every use of the type.
    schema_node *primitive_nodes_[primitive_count] = {};

    // Default-initialised: the types made here initialise their members themselves, which
    // the compiler writes as plain stores rather than a block fill.
    template <typename T> T *make() { return new (memory_.allocate(sizeof(T))) T; }
    template <typename T> T *make_array(size_t count)
    {
        T *items = static_cast<T *>(memory_.allocate(sizeof(T) * (count ? count : 1)));
        for (size_t i = 0; i < count; i++) {
            new (&items[i]) T();
        }
        return items;
    }
    const char *copy(std::string_view text)
    {
        char *copied = static_cast<char *>(memory_.allocate(text.size() + 1));
        std::memcpy(copied, text.data(), text.size());
        copied[text.size()] = '\0';
        return copied;
    }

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
        if (!ns.data()) {
            return std::string_view(copy(name), name.size());
        }
        size_t length = ns.size() + 1 + name.size();
        char *full = static_cast<char *>(memory_.allocate(length + 1));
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
            named_type *grown = make_array<named_type>(capacity);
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

    schema_node *new_node(kind type)
    {
        schema_node *node = make<schema_node>();
        node->type = type;
        return node;
    }

    schema_node *primitive_node(const primitive &p)
    {
        schema_node *&made = primitive_nodes_[&p - primitives];
        if (!made) {
            made = new_node(p.type);
            made->zero_size = p.type == kind::null;
        }
        return made;
    }

    // As build; most types in a schema are primitive names, which take the short way.
    schema_node *build_type(element json, name_space ns)
    {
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
        field.hash = zend_inline_hash_func(name.data(), name.size());
    }

    bool plain_name(const attributes &json, const char *what, std::string_view &name);
    bool type_name(const attributes &json, const char *what, std::string_view &name);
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
    return target;
}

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

schema_node *schema_builder::record(const attributes &json, name_space ns)
{
    std::string_view name;
    if (!type_name(json, "a record", name)) {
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

    schema_node *node = new_node(kind::record);
    // Registered before its fields, so that they may refer to the record itself.
    if (!define(node, qualify(name, record_ns))) {
        return nullptr;
    }
    node->fields = make_array<schema_field>(count);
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
        name_field(field_name, f);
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
        schema_node *type = build_type(field.type, record_ns);
        if (!type) {
            if (!located_ && error_) {
                *error_ += " (field " + in_quotes(field_name) + " of record " + in_quotes(name) + ")";
            }
            located_ = true;
            return nullptr;
        }
        f.type = type;
        node->zero_size = node->zero_size && type->zero_size;
        index++;
    }
    node->count = index;
    return node;
}

schema_node *schema_builder::enumeration(const attributes &json, name_space ns)
{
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
    for (element symbol_json : symbols) {
        std::string_view symbol;
        if (symbol_json.get_string().get(symbol) != simdjson::SUCCESS) {
            return fail("enum " + in_quotes(name) + " has a symbol that is not a string");
        }
        if (!is_plain_name(symbol)) {
            return fail("enum " + in_quotes(name) + " has the symbol " + in_quotes(symbol) +
                        ", which is not a plain name (" + plain_name_rule + ")");
        }
        for (uint32_t i = 0; i < index; i++) {
            if (node->symbol_lengths[i] == symbol.size() &&
                std::memcmp(node->symbols[i], symbol.data(), symbol.size()) == 0) {
                return fail("enum " + in_quotes(name) + " lists the symbol " + in_quotes(symbol) + " twice");
            }
        }
        node->symbols[index] = copy(symbol);
        node->symbol_lengths[index] = symbol.size();
        index++;
    }
    node->count = index;
    return define(node, qualify(name, ns)) ? node : nullptr;
}

schema_node *schema_builder::fixed(const attributes &json, name_space ns)
{
    std::string_view name;
    if (!type_name(json, "a fixed type", name)) {
        return nullptr;
    }
    int64_t size;
    if (!json.has_size || !json.size.is_int64() || json.size.get_int64().get(size) != simdjson::SUCCESS ||
        size < 0 || size > INT32_MAX) {
        return fail("fixed " + in_quotes(name) + " needs a \"size\" that is an integer from 0 to 2147483647");
    }
    schema_node *node = new_node(kind::fixed);
    node->size = size;
    node->zero_size = size == 0;
    return define(node, qualify(name, ns)) ? node : nullptr;
}

schema_node *schema_builder::container(const attributes &json, bool is_map, name_space ns)
{
    if (is_map ? !json.has_values : !json.has_items) {
        return fail(std::string(is_map ? "a map needs \"values\"" : "an array needs \"items\""));
    }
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
    for (element branch_json : json) {
        schema_node *branch = build_type(branch_json, ns);
        if (!branch) {
            return nullptr;
        }
        if (branch->type == kind::union_of) {
            return fail("a union cannot hold another union directly");
        }
        for (uint32_t i = 0; i < index; i++) {
            schema_node *other = node->branches[i];
            bool named = branch->name != nullptr;
            if (other->type == branch->type && (!named || std::strcmp(other->name, branch->name) == 0)) {
                return fail("a union lists the type " + in_quotes(named ? branch->name : kind_name(branch->type)) +
                            " twice");
            }
        }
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
        if (!json.has_precision || !small_count(json.precision, precision) || precision == 0 ||
            (json.has_scale && !small_count(json.scale, scale)) || scale > precision) {
            return logical::none;
        }
        // A fixed of n bytes holds 2^(8n-1)-1 at most: floor((8n-1) log10 2) full digits.
        if (type == kind::fixed &&
            (node.size == 0 || double(precision) > std::floor(double(8 * node.size - 1) * std::log10(2.0)))) {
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
    int32_t precision = 0, scale = 0;
    logical annotation = logical_of(json, *node, precision, scale);
    if (annotation == logical::none) {
        return node;
    }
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
        if (!object.has_type || object.type.get_string().get(type_name) != simdjson::SUCCESS) {
            return fail("a type object needs a \"type\" that is a string");
        }
        if (is(type_name, "record")) {
            return record(object, ns);
        } else if (is(type_name, "enum")) {
            return enumeration(object, ns);
        } else if (is(type_name, "fixed")) {
            schema_node *node = fixed(object, ns);
            return node && object.has_logical_type ? annotated(object, node) : node;
        } else if (is(type_name, "array") || is(type_name, "map")) {
            return container(object, is(type_name, "map"), ns);
        }
        if (const primitive *p = find_primitive(type_name)) {
            return object.has_logical_type ? annotated(object, primitive_node(*p)) : primitive_node(*p);
        }
        break;
    }
    default:
        return fail("a type must be a type name, an object or an array");
    }
    if (const primitive *p = find_primitive(type_name)) {
        return primitive_node(*p);
    }
    return reference(type_name, ns);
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
        out.memory.expect(length);
        schema_builder builder(out.memory, error);
        out.root = builder.build(root, name_space());
        ok = out.root != nullptr;
    }
    json.trim();
    return ok;
}

} // namespace mirvo_codec
