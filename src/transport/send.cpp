// Mirvo::send and Mirvo::sendAsync: one message to one topic as one HTTP POST. The call
// first does everything that may run script code (string conversion, encoding, property
// reads), then builds the libcurl objects; warnings, exceptions and the memory-limit error
// are raised only after those are gone.
#include "codec/encoder.h"
#include "transport/async/pool.h"
#include "transport/async/reports.h"
#include "transport/spool.h"
#include "transport/transfer.h"

extern "C" {
#include "ext/standard/php_string.h"
}

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr char schema_version_header[] = "X-MV-SCHEMA-VERSION";

// What the method reports once every object of the call is released: misuse throws
// MirvoException; fatal is kept for the memory limit, which PHP itself would raise.
struct send_result {
    enum class kind { status, refused, warning, misuse, fatal };
    kind what = kind::refused;
    zend_long status = 0;
    zend_string *message = nullptr; // request memory, for the warning, exception or fatal error
    mirvo_error_code code = MIRVO_URL_NOT_SET; // misuse only
    bool rejection_counted = false;            // sendAsync: the queue counted its own refusal
};

send_result refused()
{
    return {};
}

send_result report(send_result::kind what, zend_string *message)
{
    send_result result;
    result.what = what;
    result.message = message;
    return result;
}

send_result misuse(mirvo_error_code code, zend_string *message)
{
    send_result result = report(send_result::kind::misuse, message);
    result.code = code;
    return result;
}

// The body: the message string itself, or a string this call owns.
class body_text {
public:
    body_text() = default;
    body_text(const body_text &) = delete;
    body_text &operator=(const body_text &) = delete;
    ~body_text()
    {
        if (owned_) {
            zend_string_release(owned_);
        }
    }
    void borrow(zend_string *text) { text_ = text; }
    void own(zend_string *text) { text_ = owned_ = text; }
    const char *data() const { return ZSTR_VAL(text_); }
    size_t length() const { return ZSTR_LEN(text_); }

private:
    zend_string *text_ = nullptr;
    zend_string *owned_ = nullptr;
};

bool holds_line_break_or_nul(const char *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == '\r' || bytes[i] == '\n' || bytes[i] == '\0') {
            return true;
        }
    }
    return false;
}

zend_string *injection_message(const char *name, size_t name_length)
{
    zend_string *shown = php_addcslashes_str(name, name_length, "\r\n\0", 3);
    zend_string *message = zend_strpprintf(
        0, "header \"%s\" holds a CR, LF or NUL byte; nothing was sent", ZSTR_VAL(shown));
    zend_string_release(shown);
    return message;
}

// RFC 9110 token characters: anything else in a name (a colon, a space, a control byte)
// would let the line say something else than name and value.
bool is_token(const char *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 128 || !(isalnum(c) || (c != 0 && strchr("!#$%&'*+-.^_`|~", c)))) {
            return false;
        }
    }
    return n > 0;
}

// Headers that frame the message or steer the connection belong to libcurl and the module: a
// caller's Content-Length or Transfer-Encoding would let the body carry a second request,
// and the others would act on a connection that the thread's later sends reuse (close it,
// switch its protocol, announce trailers).
bool is_transport_header(const char *bytes, size_t n)
{
    while (n > 0 && (*bytes == ' ' || *bytes == '\t')) {
        ++bytes;
        --n;
    }
    while (n > 0 && (bytes[n - 1] == ' ' || bytes[n - 1] == '\t')) {
        --n;
    }
    for (const char *name : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Upgrade", "TE",
                             "Trailer"}) {
        if (strlen(name) == n && strncasecmp(name, bytes, n) == 0) {
            return true;
        }
    }
    return false;
}

// Why a header of the caller is refused, or null.
zend_string *header_refusal(zend_string *name, zend_string *value)
{
    if (holds_line_break_or_nul(ZSTR_VAL(name), ZSTR_LEN(name)) ||
        holds_line_break_or_nul(ZSTR_VAL(value), ZSTR_LEN(value))) {
        return injection_message(ZSTR_VAL(name), ZSTR_LEN(name));
    }
    const char *why;
    if (is_transport_header(ZSTR_VAL(name), ZSTR_LEN(name))) {
        why = "frames the message or steers the connection, which the module does";
    } else if (!is_token(ZSTR_VAL(name), ZSTR_LEN(name))) {
        why = "is not a field name (letters, digits and !#$%&'*+-.^_`|~ only)";
    } else {
        return nullptr;
    }
    static constexpr char unprintable[] = "\1..\37\177..\377\\";
    zend_string *shown = php_addcslashes_str(ZSTR_VAL(name), ZSTR_LEN(name), unprintable, sizeof unprintable - 1);
    zend_string *message = zend_strpprintf(0, "header \"%s\" %s; nothing was sent", ZSTR_VAL(shown), why);
    zend_string_release(shown);
    return message;
}

// The caller's headers that become lines: string key and string value; anything else is
// skipped without conversion.
template <typename Visit>
bool each_header_line(HashTable *headers, Visit &&visit)
{
    if (!headers) {
        return true;
    }
    zend_string *name;
    zval *value;
    ZEND_HASH_FOREACH_STR_KEY_VAL(headers, name, value) {
        if (!name) {
            continue;
        }
        ZVAL_DEREF(value);
        if (Z_TYPE_P(value) != IS_STRING) {
            continue;
        }
        if (!visit(name, Z_STR_P(value))) {
            return false;
        }
    } ZEND_HASH_FOREACH_END();
    return true;
}

// The settings a send reads from its client's properties.
enum class property { debug, ssl_checks, timeout, count };

// The slots of a Mirvo object's declared setting properties, found once per class entry (a
// module loaded again has a new one): a set property in its slot is what zend_read_property
// would return, without hashing the name on every send.
struct property_slots {
    std::atomic<zend_class_entry *> of{nullptr};
    std::atomic<uint32_t> offsets[static_cast<int>(property::count)] = {};
};
property_slots slots;

// The property's value in its slot when it can be read so (an object of the class itself,
// the standard read handler, the property set); nullptr: read it the engine's way.
zval *declared_value(zend_object *object, property which)
{
    if (object->ce != mirvo_ce || object->handlers->read_property != zend_std_read_property) {
        return nullptr;
    }
    const int i = static_cast<int>(which);
    if (slots.of.load(std::memory_order_acquire) != mirvo_ce) {
        static const char *const names[] = {"__debug", "__sslchecks", "__timeout"};
        for (int k = 0; k < static_cast<int>(property::count); ++k) {
            auto *info = static_cast<zend_property_info *>(
                zend_hash_str_find_ptr(&mirvo_ce->properties_info, names[k], strlen(names[k])));
            if (!info || (info->flags & ZEND_ACC_STATIC)) {
                return nullptr;
            }
            slots.offsets[k].store(info->offset, std::memory_order_relaxed);
        }
        slots.of.store(mirvo_ce, std::memory_order_release);
    }
    zval *value = OBJ_PROP(object, slots.offsets[i].load(std::memory_order_relaxed));
    return Z_TYPE_P(value) == IS_UNDEF ? nullptr : value;
}

// Reads a property as the send's setting. False when the read threw (a property the
// script unset()); the value stays valid until release().
class setting {
public:
    setting(zend_object *object, property which, const char *name, size_t name_length)
    {
        if ((value_ = declared_value(object, which))) {
            ZVAL_DEREF(value_);
            return;
        }
        value_ = zend_read_property(mirvo_ce, object, name, name_length, false, &storage_);
        if (EG(exception)) {
            value_ = nullptr;
        } else {
            ZVAL_DEREF(value_);
        }
    }
    setting(const setting &) = delete;
    setting &operator=(const setting &) = delete;
    ~setting()
    {
        if (Z_TYPE(storage_) != IS_UNDEF) {
            zval_ptr_dtor(&storage_);
        }
    }
    const zval *value() const { return value_; }

private:
    zval storage_ = {}; // holds a value produced by __get; IS_UNDEF (0) otherwise
    zval *value_;
};

struct settings {
    bool read = false;
    bool debug = false;
    bool ssl_checks_integer = false;
    zend_long ssl_checks = 0;
    double timeout_seconds = 0; // the client's __timeout, or the setting; 0 = none
};

settings read_settings(zend_object *object, bool async)
{
    settings result;
    {
        setting debug(object, property::debug, ZEND_STRL("__debug"));
        if (!debug.value()) {
            return result;
        }
        result.debug = Z_TYPE_P(debug.value()) == IS_TRUE;
    }
    {
        setting ssl_checks(object, property::ssl_checks, ZEND_STRL("__sslchecks"));
        if (!ssl_checks.value()) {
            return result;
        }
        if (Z_TYPE_P(ssl_checks.value()) == IS_LONG) {
            result.ssl_checks_integer = true;
            result.ssl_checks = Z_LVAL_P(ssl_checks.value());
        }
    }
    result.read = client_time_limit(object, async, result.timeout_seconds);
    return result;
}

// The headers the module sets itself. A caller's element under one of these names, in any
// case, takes its place: the caller's line goes out instead (none when its value is not a
// string).
enum module_header : unsigned {
    expect_header = 1,
    authorization_header = 2,
    schema_version_line = 4,
    content_type_header = 8,
};

unsigned module_header_of(const char *name, size_t length)
{
    static const struct {
        const char *name;
        size_t length;
        module_header which;
    } known[] = {
        {"Expect", 6, expect_header},
        {"Authorization", 13, authorization_header},
        {schema_version_header, sizeof schema_version_header - 1, schema_version_line},
        {"Content-Type", 12, content_type_header},
    };
    for (const auto &header : known) {
        if (header.length == length && strncasecmp(header.name, name, length) == 0) {
            return header.which;
        }
    }
    return 0;
}

// The module's headers that the caller's elements replace.
unsigned replaced_headers(HashTable *headers)
{
    unsigned replaced = 0;
    if (!headers) {
        return replaced;
    }
    zend_string *name;
    ZEND_HASH_FOREACH_STR_KEY(headers, name) {
        if (name) {
            replaced |= module_header_of(ZSTR_VAL(name), ZSTR_LEN(name));
        }
    } ZEND_HASH_FOREACH_END();
    return replaced;
}

// The request's header lines in the order they go out, each ending in a NUL: the same for
// send and sendAsync.
// auth_at and auth_length tell where the one Authorization line is (length 0: none), the
// module's or the caller's, so that the spool can leave it out.
void header_lines(std::string &lines, mirvo_object *client, HashTable *headers, unsigned replaced,
                  size_t *auth_at = nullptr, size_t *auth_length = nullptr)
{
    lines.clear();
    lines.reserve(256);
    bool auth_found = false;
    auto end_line = [&](bool authorization) {
        lines.push_back('\0');
        if (authorization && !auth_found && auth_at && auth_length) {
            auth_found = true;
            *auth_length = lines.size() - *auth_at;
        }
    };
    auto start_line = [&](bool authorization) {
        if (authorization && !auth_found && auth_at) {
            *auth_at = lines.size();
        }
    };
    // An empty Expect keeps libcurl from sending "Expect: 100-continue" for bodies over
    // 1 KiB and waiting for the interim answer.
    if (!(replaced & expect_header)) {
        lines.append("Expect:");
        end_line(false);
    }
    if (client->capability_token && !(replaced & authorization_header)) {
        start_line(true);
        lines.append("Authorization: ").append(ZSTR_VAL(client->capability_token), ZSTR_LEN(client->capability_token));
        end_line(true);
    }
    if (!(replaced & schema_version_line)) {
        lines.append("X-MV-SCHEMA-VERSION: 1.0.0");
        end_line(false);
    }
    if (!(replaced & content_type_header)) {
        lines.append("Content-Type: avro/binary");
        end_line(false);
    }
    // Authorization is one field whatever the case of its name: of the caller's elements
    // under it, the last one goes out, the only line the spool must leave out.
    const zend_string *caller_auth = nullptr;
    if (replaced & authorization_header) {
        each_header_line(headers, [&](zend_string *name, zend_string *) {
            if (module_header_of(ZSTR_VAL(name), ZSTR_LEN(name)) == authorization_header) {
                caller_auth = name;
            }
            return true;
        });
    }
    each_header_line(headers, [&](zend_string *name, zend_string *value) {
        const bool authorization = module_header_of(ZSTR_VAL(name), ZSTR_LEN(name)) == authorization_header;
        if (authorization && name != caller_auth) {
            return true;
        }
        start_line(authorization);
        lines.append(ZSTR_VAL(name), ZSTR_LEN(name)).append(": ").append(ZSTR_VAL(value), ZSTR_LEN(value));
        end_line(authorization);
        return true;
    });
}

#ifdef ZTS
#define MIRVO_PER_THREAD thread_local
#else
#define MIRVO_PER_THREAD
#endif

// sendAsync's header lines are put together here, kept from one call to the next: the
// record copies them, so the call allocates nothing for them.
std::string &async_lines_buffer()
{
    static MIRVO_PER_THREAD std::string buffer;
    return buffer;
}

// The module's own header lines of a client whose caller gives no headers, with the CA path
// to trust, made once per token and CA path (the client keeps them, and queued messages share
// them): own_lines::injection when the token cannot go into a header.
enum class own_lines { ready, injection, no_memory };
own_lines module_lines(mirvo_object *client)
{
    const unsigned long revision = mirvo_settings_revision();
    const shared_lines *kept = client->async_lines;
    const bool same_token = kept && client->async_lines_token == client->capability_token;
    if (same_token && client->async_lines_revision == revision) {
        return own_lines::ready; // no setting changed since the CA path was compared
    }
    const char *cafile = mirvo_trusted_cafile();
    if (same_token) {
        const char *kept_cafile = kept->cafile();
        if (kept_cafile == cafile || (kept_cafile && cafile && strcmp(kept_cafile, cafile) == 0)) {
            client->async_lines_revision = revision;
            return own_lines::ready;
        }
    }
    if (client->capability_token &&
        holds_line_break_or_nul(ZSTR_VAL(client->capability_token), ZSTR_LEN(client->capability_token))) {
        return own_lines::injection;
    }
    std::string lines;
    size_t auth_at = 0, auth_length = 0;
    header_lines(lines, client, nullptr, 0, &auth_at, &auth_length);
    shared_lines *made = make_shared_lines(lines.data(), lines.size(), auth_at, auth_length, cafile);
    if (!made) {
        return own_lines::no_memory;
    }
    release_shared_lines(client->async_lines); // messages still queued keep the old block
    mirvo_release_text(client->async_lines_token);
    client->async_lines = made;
    client->async_lines_token = client->capability_token ? zend_string_copy(client->capability_token) : nullptr;
    client->async_lines_revision = revision;
    return own_lines::ready;
}

// What the origin of base + topic (the text before the path, which the pool's reach gates go
// by) owes to the base: 2 when the base holds its path, 1 when it holds none (the topic's
// first '/' then ends the origin), 0 when it has no "://" (the topic could hold it).
int base_origin(zend_string *base)
{
    const char *url = ZSTR_VAL(base);
    const size_t n = ZSTR_LEN(base);
    const char *scheme_end = static_cast<const char *>(memmem(url, n, "://", 3));
    if (!scheme_end) {
        return 0;
    }
    const char *host = scheme_end + 3;
    return memchr(host, '/', n - static_cast<size_t>(host - url)) ? 2 : 1;
}

// The spool's total bound (mirvo.spool_max_mb) is reached.
constexpr char spool_full_text[] = "the spool is full (mirvo.spool_max_mb); nothing was sent";

// sendAsync after the checks: URL, header lines and body go into the record the queue takes;
// the libcurl list is built by the worker, which keeps the call cheap. own: the client's own
// lines (client->async_lines) are the message's, and `lines` is still empty.
send_result dispatch_async(mirvo_object *client, zend_string *topic, const body_text &body, std::string &lines,
                           HashTable *headers, size_t auth_at, size_t auth_length, const settings &config, bool own)
{
    async_message message;
    // The spool directory is a pool setting too: opened (and checked) on the first call.
    if (const char *refusal = spool_open(mirvo_pool_settings_for_call())) {
        php_error_docref(nullptr, E_WARNING, "%s", refusal);
    }
    // The id goes out with every attempt of the message; a caller's own Idempotency-Key
    // header wins over it (one key per request).
    // One clock read for the call: its monotonic time, and the id's milliseconds from it.
    message.called = monotonic_seconds();
    static MIRVO_PER_THREAD id_generator ids;
    message.id = new_message_id(ids, wall_ms_at(message.called));
    const bool key = mirvo_request_settings().async_idempotency_key &&
                     each_header_line(headers, [&](zend_string *name, zend_string *) {
                         return !zend_string_equals_literal_ci(name, "Idempotency-Key");
                     });
    // Without a spool, a message of the client's own lines shares them and their CA path
    // (a queued message then holds its URL and body only) and its request gets the key line
    // from the id. The spool's frames keep whole lines, key line included.
    if (own && !spool_enabled()) {
        shared_lines *shared = client->async_lines;
        message.shared = shared;
        message.key_from_id = key;
        message.lines = shared->lines();
        message.lines_length = shared->lines_length;
        message.auth_at = shared->auth_at;
        message.auth_length = shared->auth_length;
        message.cafile = shared->cafile();
    } else {
        if (own) {
            const shared_lines &kept = *client->async_lines;
            lines.assign(kept.lines(), kept.lines_length);
            auth_at = kept.auth_at;
            auth_length = kept.auth_length;
        }
        if (key) {
            char key_line[key_line_size];
            format_key_line(message.id, key_line);
            lines.append(key_line, key_line_size); // its NUL included
        }
        message.lines = lines.data();
        message.lines_length = lines.size();
        message.auth_at = auth_at;
        message.auth_length = auth_length;
        // The worker gets copies of the request settings it needs; the pool's own are taken
        // from the first caller of the process.
        message.cafile = mirvo_trusted_cafile();
    }
    message.base = ZSTR_VAL(client->fabric_url);
    message.base_length = ZSTR_LEN(client->fabric_url);
    message.topic = ZSTR_VAL(topic);
    message.topic_length = ZSTR_LEN(topic);
    message.body = body.data();
    message.body_length = body.length();
    message.ssl_checks = static_cast<long>(config.ssl_checks);
    message.timeout_seconds = config.timeout_seconds;
    message.deadline_seconds = mirvo_request_settings().async_deadline;
    message.retry = retry_mode_of(mirvo_request_settings().async_retry);
    reports_write_log(); // failure lines of earlier messages, on this PHP thread
    // The client keeps the gate its URL's origin had, so that the queue need not find it by
    // the URL on every call.
    gate_hint gate;
    const bool known = client->async_gate_url == client->fabric_url;
    const int origin = known ? client->async_gate_origin : base_origin(client->fabric_url);
    if (origin == 2 || (origin == 1 && (ZSTR_LEN(topic) == 0 || ZSTR_VAL(topic)[0] == '/'))) {
        if (known) {
            gate.index = client->async_gate_index;
            gate.serial = client->async_gate_serial;
        }
        message.gate = &gate;
    }
    int spool_error = 0;
    const bool taken = submit_async_message(message, &spool_error);
    if (message.gate && gate.serial != 0) {
        if (!known) {
            mirvo_release_text(client->async_gate_url);
            client->async_gate_url = zend_string_copy(client->fabric_url);
            client->async_gate_origin = origin;
        }
        client->async_gate_index = gate.index;
        client->async_gate_serial = gate.serial;
    }
    spool_log_warning();
    if (!taken) {
        send_result result = spool_error == spool_at_bound
                                 ? report(send_result::kind::warning,
                                          zend_string_init(spool_full_text, sizeof spool_full_text - 1, 0))
                             : spool_error ? report(send_result::kind::warning,
                                                    zend_strpprintf(0, "the spool cannot take the message (%s); nothing was sent",
                                                                    strerror(spool_error)))
                                           : refused();
        result.rejection_counted = true;
        return result;
    }
    memcpy(client->last_message_id, message.id.bytes, sizeof message.id.bytes);
    client->has_last_message_id = true;
    send_result result;
    result.what = send_result::kind::status;
    result.status = 0;
    return result;
}

// Everything after the script code has run: headers, URL, the transfer or the worker.
send_result dispatch(mirvo_object *client, zend_string *topic, const body_text &body, HashTable *headers,
                     const settings &config, bool async)
{
    size_t auth_at = 0, auth_length = 0;
    std::string plain_lines;
    std::string &lines = async ? async_lines_buffer() : plain_lines;
    bool own = false;
    if (async && (!headers || zend_hash_num_elements(headers) == 0)) {
        const own_lines made = module_lines(client);
        if (made == own_lines::injection) {
            return report(send_result::kind::warning, injection_message(ZEND_STRL("Authorization")));
        }
        if (made == own_lines::no_memory) {
            return refused();
        }
        own = true;
    } else {
        const unsigned replaced = replaced_headers(headers);
        if (client->capability_token && !(replaced & authorization_header) &&
            holds_line_break_or_nul(ZSTR_VAL(client->capability_token), ZSTR_LEN(client->capability_token))) {
            return report(send_result::kind::warning, injection_message(ZEND_STRL("Authorization")));
        }
        zend_string *refusal = nullptr;
        each_header_line(headers, [&](zend_string *name, zend_string *value) {
            refusal = header_refusal(name, value);
            return refusal == nullptr;
        });
        if (refusal) {
            return report(send_result::kind::warning, refusal);
        }
        header_lines(lines, client, headers, replaced, &auth_at, &auth_length);
    }
    if (!client->fabric_url) {
        return misuse(MIRVO_URL_NOT_SET, zend_string_init(ZEND_STRL("the fabric URL is not set"), 0));
    }
    // The engine keeps the declared int type, __get results included; anything else would
    // otherwise read as "no checks".
    if (!config.ssl_checks_integer) {
        return refused();
    }
    if (async) {
        return dispatch_async(client, topic, body, lines, headers, auth_at, auth_length, config, own);
    }

    auto request = std::make_unique<mirvo_request>();
    if (!append_lines(request->header_list, lines.data(), lines.size())) {
        return refused();
    }
    // Nothing is inserted between the two: the topic decides about a separating '/'.
    request->url.assign(ZSTR_VAL(client->fabric_url), ZSTR_LEN(client->fabric_url))
        .append(ZSTR_VAL(topic), ZSTR_LEN(topic));
    request->ssl_checks = static_cast<long>(config.ssl_checks);
    request->cafile = mirvo_trusted_cafile();
    request->timeout_seconds = config.timeout_seconds;

    send_result result;
    result.what = send_result::kind::status;
    request->owner = client;
    request->debug = config.debug;
    request->body = body.data();
    request->body_length = body.length();
    transfer_info info;
    perform_transfer(*request, info);
    if (info.memory_exhausted) {
        return report(send_result::kind::fatal,
                      zend_strpprintf(0, "Allowed memory size of " ZEND_LONG_FMT
                                         " bytes exhausted while capturing the response (tried to allocate %zu bytes)",
                                      PG(memory_limit), info.wanted_bytes));
    }
    store_response_info(client, info);
    result.status = request->status;
    return result;
}

send_result send_message(zval *self, zend_string *topic, zval *message, zend_string *schema, HashTable *headers,
                         bool async)
{
    mirvo_object *client = Z_MIRVO_P(self);
    body_text body;

    if (schema && ZSTR_LEN(schema) > 0) {
        if (Z_TYPE_P(message) != IS_ARRAY && Z_TYPE_P(message) != IS_OBJECT) {
            return misuse(MIRVO_NOT_A_RECORD,
                          zend_string_init(ZEND_STRL("the data must be specified in an object or an array for "
                                                     "avro messages (a schema was passed)"),
                                           0));
        }
        zend_string *invalid = nullptr;
        {
            encode_result encoded = encode_avro_record(message, ZSTR_VAL(schema), ZSTR_LEN(schema));
            if (encoded.outcome == encode_outcome::invalid_schema) {
                invalid = zend_strpprintf(0, "invalid schema: %s", encoded.error.c_str());
            } else if (encoded.outcome == encode_outcome::encoded && encoded.bytes) {
                body.own(encoded.bytes);
            } else {
                if (encoded.bytes) {
                    zend_string_release(encoded.bytes);
                }
                return refused(); // the data was refused (counted by sendAsync's caller)
            }
        }
        if (invalid) {
            return misuse(MIRVO_INVALID_SCHEMA, invalid);
        }
    } else if (Z_TYPE_P(message) == IS_STRING) {
        body.borrow(Z_STR_P(message));
    } else {
        // A private copy: the caller's variable keeps its value and type.
        zend_string *converted = zval_try_get_string(message);
        if (!converted) {
            return refused();
        }
        body.own(converted);
    }
    if (EG(exception) || (!(schema && ZSTR_LEN(schema) > 0) && body.length() == 0)) {
        return refused();
    }

    const settings config = read_settings(Z_OBJ_P(self), async);
    if (!config.read) {
        return refused();
    }
    try {
        return dispatch(client, topic, body, headers, config, async);
    } catch (const std::bad_alloc &) {
        return refused();
    } catch (...) {
        return refused();
    }
}

void send_method(INTERNAL_FUNCTION_PARAMETERS, bool async)
{
    zend_string *topic;
    zval *message;
    zend_string *schema = nullptr;
    HashTable *headers = nullptr;

    ZEND_PARSE_PARAMETERS_START(2, 4)
        Z_PARAM_STR(topic)
        Z_PARAM_ZVAL(message)
        Z_PARAM_OPTIONAL
        Z_PARAM_STR_OR_NULL(schema)
        Z_PARAM_ARRAY_HT(headers)
    ZEND_PARSE_PARAMETERS_END();

    if (async) {
        Z_MIRVO_P(ZEND_THIS)->has_last_message_id = false; // until this call's message is taken
    }
    send_result result = send_message(ZEND_THIS, topic, message, schema, headers, async);
    if (async && result.what != send_result::kind::status && !result.rejection_counted) {
        count_async_rejection();
    }
    switch (result.what) {
    case send_result::kind::status:
        RETURN_LONG(result.status);
    case send_result::kind::refused:
        RETURN_FALSE;
    case send_result::kind::warning:
        php_error_docref(nullptr, E_WARNING, "%s", ZSTR_VAL(result.message));
        zend_string_release(result.message);
        RETURN_FALSE;
    case send_result::kind::misuse:
        mirvo_throw(result.code, ZSTR_VAL(result.message));
        zend_string_release(result.message);
        RETURN_THROWS();
    case send_result::kind::fatal:
        // Ends the script with a longjmp: nothing of the call may still need unwinding.
        php_error_docref(nullptr, E_ERROR, "%s", ZSTR_VAL(result.message));
        zend_string_release(result.message);
        RETURN_FALSE;
    }
}

} // namespace

bool client_time_limit(zend_object *client, bool async, double &seconds)
{
    const mirvo_settings &ini = mirvo_request_settings();
    seconds = async ? ini.async_timeout : ini.timeout;
    setting timeout(client, property::timeout, ZEND_STRL("__timeout"));
    if (!timeout.value()) {
        return false;
    }
    if (Z_TYPE_P(timeout.value()) != IS_DOUBLE) {
        return true; // null: the declared type admits nothing else
    }
    const double value = Z_DVAL_P(timeout.value());
    if (std::isnan(value) || value < 0) {
        php_error_docref(nullptr, E_WARNING, "__timeout = %.*G is not a number of seconds (0 or more); %s applies",
                         static_cast<int>(EG(precision)), value, async ? "mirvo.async_timeout" : "mirvo.timeout");
        return !EG(exception);
    }
    seconds = value;
    return true;
}

PHP_METHOD(Mirvo, send)
{
    send_method(INTERNAL_FUNCTION_PARAM_PASSTHRU, false);
}

PHP_METHOD(Mirvo, sendAsync)
{
    send_method(INTERNAL_FUNCTION_PARAM_PASSTHRU, true);
}
