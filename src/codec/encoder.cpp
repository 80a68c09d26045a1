// Avro encoding of PHP arrays and objects: the schema drives a walk over the members, which
// writes the binary encoding straight into a growing string.
#include "codec/encoder.h"
#include "codec/logical.h"
#include "codec/schema_cache.h"

#include <cstring>

using namespace mirvo_codec;

namespace {

// One step of the way from the top-level record to the value being encoded, for warnings.
struct path_step {
    // field and key steps use name and length, an index step uses number. The name is borrowed, so
    // the schema or key text behind it must outlive the step.
    enum { field, index, key } kind;
    const char *name;
    size_t length;
    zend_ulong number;
};

// The encoding is written into a buffer inside the context; one that outgrows it moves to
// request memory. Either way the result is made once, at its exact size.
class output {
public:
    // data_ points into the object's own local_ until the first growth. A member-wise copy would
    // write into the other object's buffer, and two copies would both free heap_, hence the
    // deleted copy operations.
    output() = default;
    output(const output &) = delete;
    output &operator=(const output &) = delete;
    ~output() { release(); }

    // Room for at least n more bytes, at the end of what is written.
    char *reserve(size_t n)
    {
        // length_ stays at or below capacity_, so this subtraction cannot wrap, while length_ + n
        // could for a huge n. The returned pointer holds until the next call that may grow the
        // buffer.
        if (n > capacity_ - length_) {
            grow(n);
        }
        return data_ + length_;
    }
    // Counts bytes already written through the pointer from reserve; n must not exceed what was
    // reserved there.
    void commit(size_t n) { length_ += n; }
    void append(const char *bytes, size_t n)
    {
        // The source must lie outside this buffer, since reserve may move the buffer before the
        // copy reads it. The test also keeps an empty value with a null pointer away from memcpy.
        if (n) {
            std::memcpy(reserve(n), bytes, n);
            length_ += n;
        }
    }
    void put(char c)
    {
        *reserve(1) = c;
        length_++;
    }

    // Hands the finished bytes to the caller, who then owns the string. The object goes back to
    // its empty local buffer, so a later release or the destructor has nothing to free.
    zend_string *extract()
    {
        zend_string *result;
        if (!heap_) {
            result = zend_string_init(data_, length_, false);
        } else {
            // Truncation works because the string's length has been its capacity so far. It keeps
            // the contents but writes no terminator at the new end, so the NUL that PHP strings
            // carry is put there by hand.
            result = zend_string_truncate(heap_, length_, false);
            ZSTR_VAL(result)[length_] = '\0';
            heap_ = nullptr;
            data_ = local_;
            capacity_ = sizeof local_;
        }
        length_ = 0;
        return result;
    }
    // Can be called repeatedly: heap_ is cleared after the free. encode_avro_record relies on
    // this, calling it explicitly before the destructor calls it again.
    void release()
    {
        if (heap_) {
            zend_string_efree(heap_);
            heap_ = nullptr;
            data_ = local_;
            capacity_ = sizeof local_;
        }
        length_ = 0;
    }

private:
    void grow(size_t n)
    {
        size_t wanted = length_ + n;
        // At least doubles, so many small appends cost few reallocations. With 500 of 512 bytes
        // used, asking for 20 gives 1024; asking for 2000 gives 2500, because twice the capacity
        // would still be too small.
        size_t capacity = capacity_ * 2 > wanted ? capacity_ * 2 : wanted;
        if (heap_) {
            heap_ = zend_string_realloc(heap_, capacity, false);
        } else {
            heap_ = zend_string_alloc(capacity, false);
            // Only the first move to the heap copies from local_; later growth goes through
            // zend_string_realloc, which carries the contents along.
            std::memcpy(ZSTR_VAL(heap_), local_, length_);
        }
        data_ = ZSTR_VAL(heap_);
        capacity_ = capacity;
    }

    char local_[512];
    char *data_ = local_;
    size_t length_ = 0;
    size_t capacity_ = sizeof local_;
    zend_string *heap_ = nullptr; // its length is its capacity until extract
};

struct encode_context {
    output out;
    // Arrays and objects marked as being walked; unmarked again on every exit, bailout
    // included. Their nesting is bounded by max_depth.
    zend_refcounted *guarded[max_depth + 2];
    // The root takes the first slot, and containers below it are marked at depths 0 to max_depth -
    // 1, so at most max_depth + 1 slots are in use. The path is bounded the same way: one step per
    // level of fields or items.
    unsigned guarded_count = 0;
    path_step path[max_depth + 2];
    unsigned path_length = 0;
};

// Writes Avro's variable-length integer, used for int and long values, lengths, item counts,
// branch indexes and enum symbols alike.
void write_long(output &out, int64_t value)
{
    // Zigzag folds the sign into the lowest bit so that small negative numbers stay short: 0, -1,
    // 1, -2 become 0, 1, 2, 3. The right shift of a negative value gives all ones, which flips the
    // shifted bits.
    uint64_t n = (uint64_t(value) << 1) ^ uint64_t(value >> 63);
    // Seven bits go into each byte, so 64 bits need at most ten. The high bit says another byte
    // follows: 64 zigzags to 128 and is written as 80 01.
    char *bytes = out.reserve(10);
    size_t length = 0;
    while (n > 0x7F) {
        bytes[length++] = char((n & 0x7F) | 0x80);
        n >>= 7;
    }
    bytes[length++] = char(n);
    out.commit(length);
}

// Width is 4 or 8 here and must not exceed the 8 bytes reserved. Shifting the value, instead of
// copying its memory, gives the same order on any host: the float 1.0 has bits 3F800000 and goes
// out as 00 00 80 3F.
void write_fixed_width(output &out, uint64_t bits, size_t width)
{
    char *bytes = out.reserve(8);
    for (size_t i = 0; i < width; i++) {
        bytes[i] = char(bits >> (8 * i)); // little-endian on the wire
    }
    out.commit(width);
}

void write_float(output &out, float value)
{
    uint32_t bits;
    // memcpy takes the bit pattern unchanged; reading the float through an integer pointer would
    // break the aliasing rules.
    std::memcpy(&bits, &value, sizeof bits);
    write_fixed_width(out, bits, 4);
}

void write_double(output &out, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    write_fixed_width(out, bits, 8);
}

zend_always_inline void write_bytes(output &out, const char *data, size_t length)
{
    // The length goes first as a zigzag number, so "ab" becomes 04 61 62. The reader has no other
    // way to find the end, which is why fixed values, whose size is in the schema, skip this
    // function.
    write_long(out, int64_t(length));
    out.append(data, length);
}

void write_zeros(output &out, size_t count)
{
    if (count) {
        std::memset(out.reserve(count), 0, count);
        out.commit(count);
    }
}

// Builds text such as items[2].name from the steps field, index, field. The walk keeps the steps
// current as it goes, but the text is put together just for a warning.
std::string path_text(const encode_context &ctx)
{
    std::string text;
    for (unsigned i = 0; i < ctx.path_length; i++) {
        const path_step &step = ctx.path[i];
        switch (step.kind) {
        case path_step::field:
            // No dot before the first step, which is a field of the top-level record.
            if (!text.empty()) {
                text += '.';
            }
            text.append(step.name, step.length);
            break;
        case path_step::index:
            text += '[' + std::to_string(step.number) + ']';
            break;
        case path_step::key:
            text += '[';
            text.append(step.name, step.length);
            text += ']';
            break;
        }
    }
    return text;
}

// A member the schema needs and the data lacks refuses the whole record: an empty value in
// its place would be a record the caller never made.
bool fail_missing(encode_context &ctx)
{
    std::string path = path_text(ctx);
    php_error_docref(nullptr, E_WARNING, "missing data member: '%s' is in the schema but was not set!", path.c_str());
    return false;
}

// Returns false in every case, so callers can return its result directly and the failure travels
// up through the whole walk.
bool fail_field(encode_context &ctx, const char *reason)
{
    std::string path = path_text(ctx);
    php_error_docref(nullptr, E_WARNING, "field '%s' cannot be encoded: %s", path.c_str(), reason);
    return false;
}

bool fail_recursion()
{
    php_error_docref(nullptr, E_WARNING, "recursion detected");
    return false;
}

const char *php_type_name(zval *value)
{
    return zend_zval_type_name(value);
}

struct path_guard {
    encode_context &ctx;
    // The step must be popped on every way out, including early returns, or later warnings would
    // name the wrong member.
    path_guard(encode_context &c, path_step step) : ctx(c) { ctx.path[ctx.path_length++] = step; }
    ~path_guard() { ctx.path_length--; }
};

// Marks an array or object as being walked for as long as the guard lives.
class recursion_guard {
public:
    recursion_guard(encode_context &ctx, zval *value) : ctx_(ctx)
    {
        zend_refcounted *counted = Z_COUNTED_P(value);
        // A mark found here belongs to a container further up the walk, so value contains itself.
        // counted_ stays null, and the destructor leaves that outer mark alone. The same array
        // appearing twice side by side is fine, as its mark is gone once the first walk ends.
        if (GC_IS_RECURSIVE(counted)) {
            recursive_ = true;
            return;
        }
        if (Z_TYPE_P(value) == IS_ARRAY && (GC_FLAGS(counted) & GC_IMMUTABLE)) {
            return; // an immutable array cannot contain itself
        }
        GC_PROTECT_RECURSION(counted);
        // The list repeats the marks outside the guards' own frames, because a PHP bailout jumps
        // over destructors and encode_avro_record must then find what to unmark.
        ctx_.guarded[ctx_.guarded_count++] = counted;
        counted_ = counted;
    }
    ~recursion_guard()
    {
        if (counted_) {
            GC_UNPROTECT_RECURSION(counted_);
            // Guards nest strictly, so the last entry of the list is the one being dropped here.
            ctx_.guarded_count--;
        }
    }
    bool recursive() const { return recursive_; }

private:
    encode_context &ctx_;
    zend_refcounted *counted_ = nullptr;
    bool recursive_ = false;
};

bool encode_value(encode_context &ctx, const schema_node *node, zval *value, unsigned depth);

// Stands in for a value that is not there. Avro data has no field tags, so a missing member must
// still write bytes of its type or the reader would misread what follows.
bool write_empty(encode_context &ctx, const schema_node *node, unsigned depth)
{
    // A record whose field is the same record, with no default, null branch, array or map in
    // between, would recurse without end. Only records add to the depth, and such a cycle passes
    // through one.
    if (depth > max_depth) {
        return fail_field(ctx, "its type has no finite empty value");
    }
    output &out = ctx.out;
    switch (node->type) {
    case kind::null:
        return true;
    case kind::boolean:
    case kind::int32:
    case kind::int64:
    case kind::string:
    case kind::bytes:
    case kind::enumeration:
    case kind::array:
    case kind::map:
        out.put('\0'); // false, 0, length 0, symbol 0, no items
        return true;
    case kind::float32:
        write_zeros(out, 4);
        return true;
    case kind::float64:
        write_zeros(out, 8);
        return true;
    case kind::fixed:
        write_zeros(out, size_t(node->size));
        return true;
    case kind::record:
        for (uint32_t i = 0; i < node->count; i++) {
            const schema_field &field = node->fields[i];
            // The default is stored as encoded bytes, so it is copied as it stands, whatever the
            // field's type.
            if (field.default_value) {
                out.append(reinterpret_cast<const char *>(field.default_value), field.default_length);
            } else if (!write_empty(ctx, field.type, depth + 1)) {
                return false;
            }
        }
        return true;
    case kind::union_of:
        // Null has no bytes of its own, so the branch index is the complete value. Without a null
        // branch, the first branch is written with its own empty value.
        if (node->null_branch >= 0) {
            write_long(out, node->null_branch);
            return true;
        }
        write_long(out, 0);
        return write_empty(ctx, node->branches[0], depth);
    default:
        return fail_field(ctx, "its type is not supported");
    }
}

// Scalars are taken as PHP takes an argument for a parameter of the matching type in
// coercive mode (int, float, bool, string), through the engine's own functions, so that
// what PHP accepts, deprecates or refuses is the same here; then the Avro type's range.
// The engine's helpers accept null with the deprecation meant for internal functions'
// arguments (which needs an argument number); a typed parameter refuses null, and so do
// we, before they are reached. An argument number of -1 makes them silent, for probing
// a union's branches.
namespace scalar {

constexpr uint32_t quiet = uint32_t(-1);
constexpr uint32_t loud = 0;

bool is_stringable(zval *value)
{
    return Z_OBJ_HT_P(value)->cast_object != zend_std_cast_object_tostring || Z_OBJCE_P(value)->__tostring;
}

// An integer string below the range parses to a float that rounds to the smallest long,
// which the engine takes: refused here, like every integer string beyond the range.
bool to_long(zval *value, zend_long &out, uint32_t mode)
{
    if (Z_TYPE_P(value) == IS_NULL || !zend_parse_arg_long_weak(value, &out, mode)) {
        return false;
    }
    if (out != ZEND_LONG_MIN || Z_TYPE_P(value) != IS_STRING) {
        return true;
    }
    int overflow = 0;
    is_numeric_string_ex(Z_STRVAL_P(value), Z_STRLEN_P(value), nullptr, nullptr, false, &overflow, nullptr);
    return overflow == 0;
}

bool to_double(zval *value, double &out, uint32_t mode)
{
    return Z_TYPE_P(value) != IS_NULL && zend_parse_arg_double_weak(value, &out, mode);
}

bool to_bool(zval *value, bool &out, uint32_t mode)
{
    return Z_TYPE_P(value) != IS_NULL && zend_parse_arg_bool_weak(value, &out, mode);
}

bool in_int_range(zend_long n)
{
    return n >= INT32_MIN && n <= INT32_MAX;
}

// Whether the value converts to the branch's type and lies in its range, with nothing
// raised and nothing called: the value is left for the conversion that writes it.
bool takes(const schema_node *branch, zval *value)
{
    switch (branch->annotation) {
    case logical::decimal:
    case logical::uuid:
    case logical::duration:
        return false; // they take only their own forms, which an exact fit finds
    default:
        break;
    }
    zend_long n;
    double d;
    bool b;
    switch (branch->type) {
    case kind::int32:
        return to_long(value, n, quiet) && in_int_range(n);
    case kind::int64:
        return to_long(value, n, quiet);
    case kind::float32:
    case kind::float64:
        return to_double(value, d, quiet);
    case kind::boolean:
        return to_bool(value, b, quiet);
    case kind::string:
    case kind::bytes:
        return Z_TYPE_P(value) == IS_OBJECT ? is_stringable(value)
                                            : Z_TYPE_P(value) != IS_NULL && Z_TYPE_P(value) <= IS_STRING;
    default:
        return false;
    }
}

// The member's kind, as the refusal names it.
std::string described(zval *value)
{
    switch (Z_TYPE_P(value)) {
    case IS_NULL:
        return "null";
    case IS_FALSE:
    case IS_TRUE:
        return "a bool";
    case IS_LONG:
        return "an int";
    case IS_DOUBLE:
        return zend_isnan(Z_DVAL_P(value)) ? "NAN" : zend_isinf(Z_DVAL_P(value)) ? "INF" : "a float";
    case IS_STRING:
        return is_numeric_string(Z_STRVAL_P(value), Z_STRLEN_P(value), nullptr, nullptr, false)
                   ? "a numeric string"
                   : "a non-numeric string";
    case IS_ARRAY:
        return "an array";
    case IS_OBJECT:
        return std::string("an object of class ") + ZSTR_VAL(Z_OBJCE_P(value)->name);
    default:
        return std::string("a ") + zend_zval_type_name(value);
    }
}

const char *type_name(kind type)
{
    switch (type) {
    case kind::int32:
        return "an int";
    case kind::int64:
        return "a long";
    case kind::float32:
        return "a float";
    case kind::float64:
        return "a double";
    case kind::boolean:
        return "a boolean";
    case kind::string:
        return "a string";
    default:
        return "bytes";
    }
}

// Why the value is refused, once the conversion failed without an exception.
std::string refusal(kind type, zval *value)
{
    const std::string name = type_name(type);
    if (type == kind::int32 || type == kind::int64) {
        if (Z_TYPE_P(value) == IS_DOUBLE && zend_isnan(Z_DVAL_P(value))) {
            return name + " cannot hold NAN";
        }
        if (Z_TYPE_P(value) == IS_LONG || Z_TYPE_P(value) == IS_DOUBLE ||
            (Z_TYPE_P(value) == IS_STRING &&
             is_numeric_string(Z_STRVAL_P(value), Z_STRLEN_P(value), nullptr, nullptr, false))) {
            return "the number is outside the range of " + name +
                   (type == kind::int32 ? " (-2147483648 to 2147483647)"
                                        : " (-9223372036854775808 to 9223372036854775807)");
        }
    }
    const char *takes_what;
    switch (type) {
    case kind::int32:
    case kind::int64:
    case kind::float32:
    case kind::float64:
        takes_what = "a number, a bool or a numeric string";
        break;
    case kind::boolean:
        takes_what = "a bool, a number or a string";
        break;
    default:
        takes_what = "a string, a number, a bool or an object with __toString";
        break;
    }
    return name + " needs " + takes_what + ", got " + described(value);
}

} // namespace scalar

// A member fits a branch when it can be written as that branch without a conversion.
bool fits(const schema_node *branch, zval *value)
{
    switch (Z_TYPE_P(value)) {
    case IS_FALSE:
    case IS_TRUE:
        return branch->type == kind::boolean;
    case IS_LONG:
        // The range test lets encode_union pass over an int branch that would cut the number:
        // 3000000000 under ["int","long"] does not fit the first branch and goes to the second.
        return branch->type == kind::int64 ||
               (branch->type == kind::int32 && Z_LVAL_P(value) >= INT32_MIN && Z_LVAL_P(value) <= INT32_MAX);
    case IS_DOUBLE:
        return branch->type == kind::float64 || branch->type == kind::float32;
    case IS_STRING:
        switch (branch->type) {
        case kind::string:
        case kind::bytes:
            return true;
        case kind::fixed:
            // Length decides, so a 16-byte string fits a fixed of size 16, while one of 15 bytes
            // is left to the other branches.
            return int64_t(Z_STRLEN_P(value)) == branch->size;
        case kind::enumeration:
            for (uint32_t i = 0; i < branch->count; i++) {
                if (branch->symbol_lengths[i] == Z_STRLEN_P(value) &&
                    std::memcmp(branch->symbols[i], Z_STRVAL_P(value), Z_STRLEN_P(value)) == 0) {
                    return true;
                }
            }
            return false;
        default:
            return false;
        }
    case IS_ARRAY:
        // Any PHP array fits a record or a map, but an array branch needs keys 0, 1, 2 and so on
        // in order. An empty array counts as a list, so it fits all three, and the order of the
        // branches decides.
        return branch->type == kind::record || branch->type == kind::map ||
               (branch->type == kind::array && zend_array_is_list(Z_ARRVAL_P(value)));
    case IS_OBJECT:
        // For an annotated branch, takes_object alone decides whether the object fits; the record
        // and map test is not reached.
        if (branch->annotation != logical::none) {
            return takes_object(branch->annotation, value);
        }
        return branch->type == kind::record || branch->type == kind::map;
    default:
        return false;
    }
}

// The branch a PHP union type would take the value into in coercive mode: an int
// branch, then a float, then a string, then a boolean (a numeric string written as a
// float goes to a float branch first), the first of each kind in schema order; -1 if
// none takes it.
int coerced_branch(const schema_node *node, zval *value)
{
    static const kind order[][2] = {{kind::int32, kind::int64},
                                    {kind::float32, kind::float64},
                                    {kind::string, kind::bytes},
                                    {kind::boolean, kind::boolean}};
    const unsigned groups = sizeof order / sizeof order[0];
    unsigned start = 0;
    if (Z_TYPE_P(value) == IS_STRING &&
        is_numeric_string(Z_STRVAL_P(value), Z_STRLEN_P(value), nullptr, nullptr, false) == IS_DOUBLE) {
        start = 1;
    }
    for (unsigned g = start; g < start + groups; g++) {
        const kind *group = order[g % groups];
        for (uint32_t i = 0; i < node->count; i++) {
            const schema_node *branch = node->branches[i];
            if (int(i) != node->null_branch && (branch->type == group[0] || branch->type == group[1]) &&
                scalar::takes(branch, value)) {
                return int(i);
            }
        }
    }
    return -1;
}

// Absent members and null take the null branch (a union without one refuses them);
// anything else the first branch it fits as it is, else the branch PHP's conversion would
// choose. A value no branch takes is refused: by the branch itself when it is the only one,
// so that its reason is given.
bool encode_union(encode_context &ctx, const schema_node *node, zval *value, unsigned depth)
{
    if (!value || Z_TYPE_P(value) == IS_NULL) {
        if (node->null_branch >= 0) {
            write_long(ctx.out, node->null_branch);
            return true;
        }
        return fail_missing(ctx);
    }
    int chosen = -1;
    for (uint32_t i = 0; i < node->count && chosen < 0; i++) {
        if (int(i) != node->null_branch && fits(node->branches[i], value)) {
            chosen = int(i);
        }
    }
    if (chosen < 0) {
        chosen = coerced_branch(node, value);
    }
    if (chosen < 0) {
        uint32_t others = node->count - (node->null_branch >= 0 ? 1 : 0);
        if (others > 1) {
            return fail_field(ctx, ("no branch of its union takes " + scalar::described(value)).c_str());
        }
        for (uint32_t i = 0; i < node->count && chosen < 0; i++) {
            if (int(i) != node->null_branch) {
                chosen = int(i);
            }
        }
        if (chosen < 0) {
            chosen = node->null_branch; // a union of null alone
        }
    }
    write_long(ctx.out, chosen);
    return encode_value(ctx, node->branches[chosen], value, depth);
}

// Names are short: compared in place, a word at a time, rather than through a call.
bool same_bytes(const char *a, const char *b, size_t n)
{
    auto word = [](const char *p) {
        uint64_t w;
        // memcpy allows any alignment; the names may start at any address.
        std::memcpy(&w, p, sizeof w);
        return w;
    };
    if (n < 8) {
        for (size_t i = 0; i < n; i++) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }
    // The loop stops before the last word, which the final comparison covers, overlapping if
    // needed. For n = 11 the loop compares bytes 0 to 7 and the end compares 3 to 10; for n = 8
    // the loop does not run.
    for (size_t i = 0; i + 8 < n; i += 8) {
        if (word(a + i) != word(b + i)) {
            return false;
        }
    }
    return word(a + n - 8) == word(b + n - 8);
}

// The member under a plain key; private and protected properties have mangled keys and
// are never found. Unset declared properties count as absent. Members usually come in the
// order of the fields, so the bucket after the previous member found is tried before a
// lookup: keys are unique, so a bucket under the name is the member.
zval *find_member(HashTable *members, const schema_field &field, uint32_t &next)
{
    zval *member = nullptr;
    // A packed table holds no buckets with string keys, so neither the guess nor the position
    // arithmetic below may be applied to it.
    bool hashed = !HT_IS_PACKED(members);
    if (hashed && next < members->nNumUsed) {
        Bucket *bucket = members->arData + next;
        // The undefined test comes first because a deleted bucket can still hold a stale key
        // pointer. The hash rules out most mismatches before the bytes are compared.
        if (Z_TYPE(bucket->val) != IS_UNDEF && bucket->key && bucket->h == field.hash &&
            ZSTR_LEN(bucket->key) == field.name_length &&
            same_bytes(ZSTR_VAL(bucket->key), field.name, field.name_length)) {
            member = &bucket->val;
        }
    }
    if (!member) {
        member = zend_hash_str_find(members, field.name, field.name_length);
    }
    if (member && hashed) {
        // next is just a hint. With fields a, b, c and members a, x, b, c, the guess for b meets
        // x, the lookup finds b at 2, next becomes 3 and c is hit directly. This must run before
        // the indirection is followed, as that leads out of the bucket array.
        next = uint32_t(reinterpret_cast<Bucket *>(member) - members->arData) + 1;
    }
    // Declared properties sit in the object's own slots and the table merely points to them; an
    // unset one shows up as undefined only after this step.
    if (member && Z_TYPE_P(member) == IS_INDIRECT) {
        member = Z_INDIRECT_P(member);
    }
    if (!member || Z_TYPE_P(member) == IS_UNDEF) {
        return nullptr;
    }
    ZVAL_DEREF(member);
    return member;
}

bool encode_fields(encode_context &ctx, const schema_node *node, HashTable *members, unsigned depth)
{
    uint32_t next = 0;
    for (uint32_t i = 0; i < node->count; i++) {
        const schema_field &field = node->fields[i];
        path_guard step(ctx, {path_step::field, field.name, field.name_length, 0});
        zval *member = find_member(members, field, next);
        bool ok;
        if (!member && field.default_value) {
            // Already encoded under the field's type when the schema was parsed.
            ctx.out.append(reinterpret_cast<const char *>(field.default_value), field.default_length);
            continue;
        }
        if (field.type->type == kind::union_of) {
            ok = encode_union(ctx, field.type, member, depth);
        } else if (!member) {
            ok = fail_missing(ctx);
        } else {
            ok = encode_value(ctx, field.type, member, depth);
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

HashTable *members_of(zval *value)
{
    return Z_TYPE_P(value) == IS_ARRAY ? Z_ARRVAL_P(value) : Z_OBJPROP_P(value);
}

// Values of a table in order, skipping unset declared properties and, for objects, the
// private and protected ones.
template <typename Visit> bool each_member(zval *container, Visit visit)
{
    bool is_object = Z_TYPE_P(container) == IS_OBJECT;
    zend_ulong index;
    zend_string *key;
    zval *item;
    ZEND_HASH_FOREACH_KEY_VAL_IND(members_of(container), index, key, item)
    {
        // PHP mangles the names of private and protected properties with a leading NUL. In an
        // array such a key is ordinary data, so it is skipped for objects alone.
        if (is_object && key && ZSTR_LEN(key) > 0 && ZSTR_VAL(key)[0] == '\0') {
            continue;
        }
        ZVAL_DEREF(item);
        if (!visit(index, key, item)) {
            return false;
        }
    }
    ZEND_HASH_FOREACH_END();
    return true;
}

bool encode_items(encode_context &ctx, const schema_node *node, zval *value, unsigned depth)
{
    bool is_map = node->type == kind::map;
    int64_t count = 0;
    // The count comes before the items, and it is taken with the same walk that writes them, so
    // hidden and unset properties are left out of both. The size of the table would include them.
    each_member(value, [&](zend_ulong, zend_string *, zval *) {
        count++;
        return true;
    });
    if (count > 0) {
        // The items form a single block, closed by a count of zero. The map ["a" => 1] with long
        // items becomes 02 02 61 02 00: one item, key length 1, the letter a, the value 1, the
        // end. An empty container is the final zero alone.
        write_long(ctx.out, count);
        int64_t position = 0;
        bool ok = each_member(value, [&](zend_ulong index, zend_string *key, zval *item) {
            // Must live until encode_value returns, since the path step may point into it.
            char digits[MAX_LENGTH_OF_LONG + 2];
            const char *key_text;
            size_t key_length;
            if (key) {
                key_text = ZSTR_VAL(key);
                key_length = ZSTR_LEN(key);
            } else {
                // The digits are written backwards from the end, and the call returns where they
                // start: index -12 yields a key of length 3.
                char *end = digits + sizeof digits - 1; // the terminating NUL goes here
                key_text = zend_print_long_to_buf(end, zend_long(index));
                key_length = size_t(end - key_text);
            }
            // An array is located by its running position, not its PHP key; keys of a PHP array
            // written as an Avro array are dropped.
            path_step step = is_map ? path_step{path_step::key, key_text, key_length, 0}
                                    : path_step{path_step::index, nullptr, 0, zend_ulong(position)};
            path_guard guard(ctx, step);
            position++;
            if (is_map) {
                write_bytes(ctx.out, key_text, key_length);
            }
            return encode_value(ctx, node->items, item, depth);
        });
        if (!ok) {
            return false;
        }
    }
    ctx.out.put('\0');
    return true;
}

// Every scalar that is not already of its field's PHP type: converted by PHP's rules (with
// their deprecations), range-checked, or refused with the reason.
zend_never_inline bool encode_coerced(encode_context &ctx, kind type, zval *value)
{
    output &out = ctx.out;
    bool ok = false;
    switch (type) {
    case kind::int32:
    case kind::int64: {
        zend_long n;
        ok = scalar::to_long(value, n, scalar::loud) && (type == kind::int64 || scalar::in_int_range(n));
        if (ok) {
            write_long(out, n);
        }
        break;
    }
    case kind::float32:
    case kind::float64: {
        double d;
        ok = scalar::to_double(value, d, scalar::loud);
        if (ok && type == kind::float32) {
            write_float(out, float(d));
        } else if (ok) {
            write_double(out, d);
        }
        break;
    }
    case kind::boolean: {
        bool truth;
        ok = scalar::to_bool(value, truth, scalar::loud);
        if (ok) {
            out.put(truth ? '\1' : '\0');
        }
        break;
    }
    default: {
        // On a copy: the engine converts the zval it is given in place.
        zval copy;
        zend_string *text;
        ZVAL_COPY(&copy, value);
        ok = Z_TYPE(copy) != IS_NULL && zend_parse_arg_str_weak(&copy, &text, scalar::loud);
        if (ok) {
            write_bytes(out, ZSTR_VAL(text), ZSTR_LEN(text));
        }
        zval_ptr_dtor(&copy);
        break;
    }
    }
    if (EG(exception)) {
        return false; // a deprecation or __toString that threw
    }
    return ok || fail_field(ctx, scalar::refusal(type, value).c_str());
}

// The values a logical type takes beyond those of its underlying type.
zend_never_inline ZEND_COLD conversion encode_logical(encode_context &ctx, const schema_node *node, zval *value)
{
    std::string why;
    conversion outcome = conversion::not_applicable;
    switch (node->annotation) {
    case logical::date:
    case logical::time_millis:
    case logical::time_micros:
    case logical::timestamp_millis:
    case logical::timestamp_micros:
    case logical::local_timestamp_millis:
    case logical::local_timestamp_micros: {
        int64_t number;
        outcome = datetime_to_long(value, node->annotation, number, why);
        if (outcome == conversion::done) {
            write_long(ctx.out, number);
        }
        break;
    }
    case logical::decimal: {
        decimal_bytes bytes;
        outcome = decimal_to_bytes(value, node, bytes, why);
        if (outcome == conversion::done) {
            if (node->type == kind::fixed) {
                ctx.out.append(bytes.data(), bytes.size);
            } else {
                write_bytes(ctx.out, bytes.data(), bytes.size);
            }
        }
        break;
    }
    case logical::uuid:
        if (Z_TYPE_P(value) != IS_STRING || !is_canonical_uuid(Z_STRVAL_P(value), Z_STRLEN_P(value))) {
            why = "a uuid needs a string of the canonical form (8-4-4-4-12 hexadecimal digits)";
            outcome = conversion::refused;
        }
        break;
    case logical::duration: {
        unsigned char duration[12];
        outcome = interval_to_duration(value, duration, why);
        if (outcome == conversion::done) {
            ctx.out.append(reinterpret_cast<const char *>(duration), sizeof duration);
        }
        break;
    }
    default:
        break;
    }
    if (outcome == conversion::refused && !why.empty()) {
        fail_field(ctx, why.c_str());
    }
    return outcome;
}

bool encode_value(encode_context &ctx, const schema_node *node, zval *value, unsigned depth)
{
    output &out = ctx.out;
    if (UNEXPECTED(node->annotation != logical::none)) {
        conversion outcome = encode_logical(ctx, node, value);
        if (outcome != conversion::not_applicable) {
            return outcome == conversion::done;
        }
    }
    switch (node->type) {
    case kind::null:
        return true;
    case kind::boolean:
        if (EXPECTED(Z_TYPE_P(value) == IS_TRUE || Z_TYPE_P(value) == IS_FALSE)) {
            out.put(Z_TYPE_P(value) == IS_TRUE ? '\1' : '\0');
            return true;
        }
        return encode_coerced(ctx, node->type, value);
    case kind::int32:
        if (EXPECTED(Z_TYPE_P(value) == IS_LONG && scalar::in_int_range(Z_LVAL_P(value)))) {
            write_long(out, Z_LVAL_P(value));
            return true;
        }
        return encode_coerced(ctx, node->type, value);
    case kind::int64:
        if (EXPECTED(Z_TYPE_P(value) == IS_LONG)) {
            write_long(out, Z_LVAL_P(value));
            return true;
        }
        return encode_coerced(ctx, node->type, value);
    case kind::float32:
        if (EXPECTED(Z_TYPE_P(value) == IS_DOUBLE)) {
            write_float(out, float(Z_DVAL_P(value)));
            return true;
        }
        return encode_coerced(ctx, node->type, value);
    case kind::float64:
        if (EXPECTED(Z_TYPE_P(value) == IS_DOUBLE)) {
            write_double(out, Z_DVAL_P(value));
            return true;
        }
        return encode_coerced(ctx, node->type, value);
    case kind::string:
    case kind::bytes:
        if (EXPECTED(Z_TYPE_P(value) == IS_STRING)) {
            write_bytes(out, Z_STRVAL_P(value), Z_STRLEN_P(value));
            return true;
        }
        return encode_coerced(ctx, node->type, value);
    case kind::enumeration:
        if (Z_TYPE_P(value) == IS_STRING) {
            for (uint32_t i = 0; i < node->count; i++) {
                if (node->symbol_lengths[i] == Z_STRLEN_P(value) &&
                    std::memcmp(node->symbols[i], Z_STRVAL_P(value), Z_STRLEN_P(value)) == 0) {
                    write_long(out, i);
                    return true;
                }
            }
        }
        return fail_field(ctx, Z_TYPE_P(value) == IS_STRING ? "the string is not a symbol of its enum"
                                                            : "an enum needs one of its symbols as a string");
    case kind::fixed:
        if (Z_TYPE_P(value) == IS_STRING && int64_t(Z_STRLEN_P(value)) == node->size) {
            out.append(Z_STRVAL_P(value), Z_STRLEN_P(value));
            return true;
        }
        return fail_field(ctx, ("a fixed type needs a string of exactly " + std::to_string(node->size) +
                                " bytes, got " + php_type_name(value) +
                                (Z_TYPE_P(value) == IS_STRING ? " of " + std::to_string(Z_STRLEN_P(value)) : ""))
                                   .c_str());
    case kind::union_of:
        return encode_union(ctx, node, value, depth);
    case kind::record:
    case kind::array:
    case kind::map: {
        bool is_record = node->type == kind::record;
        if (Z_TYPE_P(value) != IS_ARRAY && (Z_TYPE_P(value) != IS_OBJECT || node->type == kind::array)) {
            std::string reason = std::string(is_record                   ? "a record needs an array or object"
                                             : node->type == kind::array ? "an array needs a PHP array"
                                                                        : "a map needs an array or object") +
                                 ", got " + php_type_name(value);
            return fail_field(ctx, reason.c_str());
        }
        if (depth + 1 > max_depth) {
            return fail_field(ctx, "the data is nested too deeply");
        }
        recursion_guard guard(ctx, value);
        if (guard.recursive()) {
            return fail_recursion();
        }
        return is_record ? encode_fields(ctx, node, members_of(value), depth + 1)
                         : encode_items(ctx, node, value, depth + 1);
    }
    default:
        return fail_field(ctx, "its type is not supported");
    }
}

// data must be an array or object, as the guard and members_of read it as one without a check.
bool encode_root(encode_context &ctx, const schema_node *root, zval *data)
{
    recursion_guard guard(ctx, data);
    if (guard.recursive()) {
        return fail_recursion();
    }
    if (root->type != kind::record) {
        // For a root that is not a record, data is not consulted: under a plain "long" the output
        // is the single byte 0.
        return write_empty(ctx, root, 0);
    }
    return encode_fields(ctx, root, members_of(data), 0);
}

} // namespace

encode_result encode_avro_record(zval *data, const char *schema, size_t schema_length, zend_string *schema_source)
{
    encode_result result;
    encode_context ctx;
    schema_hold held;
    bool bailed_out = false;
    zend_try
    {
        try {
            // (The text ends at its first NUL byte, whatever length the caller holds.)
            if (!hold_schema(schema, schema_length, held, &result.error, schema_source)) {
                result.outcome = encode_outcome::invalid_schema;
            } else if (encode_root(ctx, held.root(), data)) {
                result.outcome = encode_outcome::encoded;
                result.bytes = ctx.out.extract();
            }
        } catch (const std::exception &) {
            result.outcome = encode_outcome::failed;
        }
    }
    zend_catch
    {
        bailed_out = true;
    }
    zend_end_try();

    if (bailed_out) {
        // The frames of the walk are gone without their destructors: undo their marks.
        while (ctx.guarded_count > 0) {
            GC_UNPROTECT_RECURSION(ctx.guarded[--ctx.guarded_count]);
        }
        ctx.out.release();
        held.release();
        zend_bailout();
    }
    ctx.out.release();
    if (result.outcome != encode_outcome::encoded && result.outcome != encode_outcome::invalid_schema) {
        result.outcome = encode_outcome::failed;
    }
    return result;
}
