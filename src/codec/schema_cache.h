// Parsed schemas kept per thread, so that a caller passing the same schema text on every call
// parses it once. Bounded by mirvo.schema_cache_size, least recently used out; 0 turns it off.
// The memory is the C heap, not the engine's: entries outlive requests (PHP-FPM, Apache), each
// thread has its own, and the last ones are freed when the thread ends.
#pragma once

#include "codec/resolution.h"
#include "codec/schema.h"

#include <string>

namespace mirvo_codec {

struct schema_entry;

// One call's hold on a parsed schema. An entry evicted while a call still walks it (a user
// error handler may use other schemas mid-encoding) is freed when the last hold goes.
enum resolution_outcome { resolved, invalid_schema, unresolvable };

class schema_hold {
public:
    schema_hold() = default;
    ~schema_hold() { release(); }
    schema_hold(const schema_hold &) = delete;
    schema_hold &operator=(const schema_hold &) = delete;

    schema_node *root() const;
    // A pair's reader schema and the plan from the writer's (root) to it.
    schema_node *reader_root() const;
    const resolved_node *plan() const;
    // The property key of a field of this schema, made once per request.
    zend_string *property_key(schema_field &field);
    // The string of a field's default whose type is string or bytes, made once per request.
    zend_string *default_string(schema_field &field, const char *text, size_t length);
    // Also called from the bailout path, where the destructor does not run.
    void release();

private:
    void link_request_field(schema_field &field);
    friend bool hold_schema(const char *, size_t, schema_hold &, std::string *, zend_string *);
    friend resolution_outcome hold_resolution(const char *, size_t, const char *, size_t, schema_hold &,
                                              std::string &, zend_string *, zend_string *);
    schema_entry *entry_ = nullptr;
};

// The schema of the text (length bytes, cut here at its first NUL): the cached one when the
// same bytes were parsed before on this thread, else parsed now. Invalid texts are not
// remembered: each use parses them again, so the message is the parser's every time. Returns
// false for an invalid schema, with the reason in error when given.
// source, when given, is the PHP string the text is the value of: a call passing that same
// string again (the usual loop) finds its entry by the string alone, without reading the text.
bool hold_schema(const char *text, size_t length, schema_hold &out, std::string *error,
                 zend_string *source = nullptr);

// The same for a pair of writer and reader texts (each cut here at its first NUL) and the plan that
// resolves them, cached under both texts. An invalid schema gives no reason; an unresolvable
// pair gives it in error, and is not remembered either.
resolution_outcome hold_resolution(const char *writer, size_t writer_length, const char *reader,
                                   size_t reader_length, schema_hold &out, std::string &error,
                                   zend_string *writer_source = nullptr, zend_string *reader_source = nullptr);
// Releases the property keys this thread's schemas hold, and the PHP strings that find them:
// at the end of every request.
void release_request_keys();

} // namespace mirvo_codec
