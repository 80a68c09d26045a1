// php.ini entries of the module: strict reading of each value wherever PHP applies it, this
// thread's values, the delivery pool's snapshot and the information page's display of them.
#include "module/settings.h"
#include "module/php_mirvo.h"

extern "C" {
#include "SAPI.h"
#include "main/php_main.h"
#include "zend_strtod.h"
}

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef MIRVO_PORTAL_URL
#define MIRVO_PORTAL_URL ""
#endif

typedef mirvo_settings zend_mirvo_globals;
ZEND_DECLARE_MODULE_GLOBALS(mirvo)

namespace {

// How a value is read, and whether it belongs to the request or to the delivery pool.
enum class kind : unsigned char { flag, count, seconds, text, choice };
enum class scope : unsigned char { request, pool };

struct rule {
    kind type;
    scope applies;
    double min, max;            // count, seconds: the accepted range
    const char *const *choices; // choice: the accepted words, nullptr-ended; the field holds
                                // the index as a long
    bool off_is_zero = false;   // count: "off" is accepted for 0
};

constexpr double day = 86400;
constexpr rule keepalive_rule{kind::flag, scope::request, 0, 0, nullptr};
constexpr rule workers_rule{kind::count, scope::pool, 0, 256, nullptr};
constexpr rule queue_size_rule{kind::count, scope::pool, 1, 100000000, nullptr};
constexpr rule shutdown_rule{kind::seconds, scope::pool, 0, day, nullptr};
constexpr rule async_timeout_rule{kind::seconds, scope::request, 0, day, nullptr};
constexpr rule timeout_rule{kind::seconds, scope::request, 0, day, nullptr};
constexpr rule connect_timeout_rule{kind::seconds, scope::request, 0, day, nullptr};
// Indexes as retry_mode_of reads them; php.ini makes "none" (and "off") an empty value.
const char *const retry_words[] = {"none", "safe", "all", "", nullptr};
constexpr rule retry_rule{kind::choice, scope::request, 0, 0, retry_words};
constexpr rule deadline_rule{kind::seconds, scope::request, 0, 30 * day, nullptr};
constexpr rule backoff_rule{kind::seconds, scope::pool, 0, 3600, nullptr};
constexpr rule http2_rule{kind::flag, scope::pool, 0, 0, nullptr};
constexpr rule schema_cache_rule{kind::count, scope::request, 0, 1000000, nullptr};
constexpr rule cafile_rule{kind::text, scope::request, 0, 0, nullptr};
constexpr rule portal_rule{kind::text, scope::request, 0, 0, nullptr};
constexpr rule spool_dir_rule{kind::text, scope::pool, 0, 0, nullptr};
constexpr rule idempotency_key_rule{kind::flag, scope::request, 0, 0, nullptr};
constexpr rule spool_sync_rule{kind::count, scope::pool, 0, day * 1000, nullptr, true};
constexpr rule spool_max_rule{kind::count, scope::pool, 0, 1 << 24, nullptr, true};
constexpr rule report_buffer_rule{kind::count, scope::pool, 1, 100000000, nullptr};
// php.ini makes "none" an empty value.
const char *const order_words[] = {"none", "topic", "", nullptr};
constexpr rule order_rule{kind::choice, scope::pool, 0, 0, order_words};

ZEND_INI_MH(on_update);
ZEND_INI_DISP(display_setting);

#ifdef ZTS
#define MIRVO_GLOBALS_ARG ((void *) &mirvo_globals_id)
#else
#define MIRVO_GLOBALS_ARG ((void *) &mirvo_globals)
#endif

// Every entry is PHP_INI_SYSTEM: php.ini, -d, an FPM pool's values, Apache's php_admin_value.
#define MIRVO_INI(name, default_value, field, rule_object)                                                     \
    ZEND_INI_ENTRY3_EX(name, default_value, PHP_INI_SYSTEM, on_update,                                         \
                       (void *) XtOffsetOf(mirvo_settings, field), MIRVO_GLOBALS_ARG,                          \
                       (void *) &rule_object, display_setting)

// clang-format off
PHP_INI_BEGIN()
    MIRVO_INI("mirvo.keepalive", "1", keepalive, keepalive_rule)
    MIRVO_INI("mirvo.async_workers", "2", async_workers, workers_rule)
    MIRVO_INI("mirvo.async_queue_size", "10000", async_queue_size, queue_size_rule)
    MIRVO_INI("mirvo.shutdown_timeout", "30", shutdown_timeout, shutdown_rule)
    MIRVO_INI("mirvo.async_timeout", "10", async_timeout, async_timeout_rule)
    MIRVO_INI("mirvo.timeout", "30", timeout, timeout_rule)
    MIRVO_INI("mirvo.connect_timeout", "10", connect_timeout, connect_timeout_rule)
    MIRVO_INI("mirvo.async_retry", "all", async_retry, retry_rule)
    MIRVO_INI("mirvo.async_deadline", "300", async_deadline, deadline_rule)
    MIRVO_INI("mirvo.async_backoff", "0.1", async_backoff, backoff_rule)
    MIRVO_INI("mirvo.async_backoff_max", "5", async_backoff_max, backoff_rule)
    MIRVO_INI("mirvo.async_http2", "1", async_http2, http2_rule)
    MIRVO_INI("mirvo.schema_cache_size", "64", schema_cache_size, schema_cache_rule)
    MIRVO_INI("mirvo.cafile", "", cafile, cafile_rule)
    MIRVO_INI("mirvo.portal_url", MIRVO_PORTAL_URL, portal_url, portal_rule)
    MIRVO_INI("mirvo.spool_dir", "", spool_dir, spool_dir_rule)
    MIRVO_INI("mirvo.spool_sync", "1000", spool_sync, spool_sync_rule)
    MIRVO_INI("mirvo.spool_max_mb", "1024", spool_max_mb, spool_max_rule)
    MIRVO_INI("mirvo.async_report_buffer", "10000", async_report_buffer, report_buffer_rule)
    MIRVO_INI("mirvo.async_order", "none", async_order, order_rule)
    MIRVO_INI("mirvo.async_idempotency_key", "1", async_idempotency_key, idempotency_key_rule)
PHP_INI_END()
// clang-format on

// The values before PHP applies any setting (the entries' defaults).
constexpr mirvo_settings built_in{true, 2, 10000, 30, 10, 30, 10, 2, 300, 0.1, 5, true, 64, "", "", "", 1000, 10000, 0, true, 1024};

// The snapshot of the pool settings. Plain data with constant initialisation: it is never
// destroyed, so a thread that outlives module shutdown still reads valid memory.
mirvo_settings pool_snapshot = built_in;
std::atomic<bool> pool_taken{false};
std::atomic<bool> pool_warned{false};
// The values of a thread change only through on_update, which runs on that thread: each
// sendAsync compares its thread's pool settings with the pool's only after a change (or a new
// load of the module), not on every call.
// Only PHP threads read or change them: without ZTS there is one, and plain statics spare the
// call a thread-local lookup.
#ifdef ZTS
#define MIRVO_PER_THREAD thread_local
#else
#define MIRVO_PER_THREAD
#endif
struct revisions {
    unsigned long values = 1; // bumped by on_update
    unsigned long compared = 0;
    unsigned load = 0;
};
MIRVO_PER_THREAD revisions revision;
std::atomic<unsigned> module_load{1};
pthread_mutex_t snapshot_mutex = PTHREAD_MUTEX_INITIALIZER;

const rule &rule_of(const void *mh_arg3)
{
    return *static_cast<const rule *>(mh_arg3);
}

template <typename T>
T &field(mirvo_settings &values, const void *offset)
{
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(&values) + reinterpret_cast<size_t>(offset));
}

template <typename T>
const T &field(const mirvo_settings &values, const void *offset)
{
    return field<T>(const_cast<mirvo_settings &>(values), offset);
}

std::string trimmed(const zend_string *value)
{
    const char *begin = ZSTR_VAL(value);
    const char *end = begin + ZSTR_LEN(value);
    while (begin < end && (*begin == ' ' || *begin == '\t')) {
        ++begin;
    }
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) {
        --end;
    }
    return std::string(begin, end);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The words php.ini itself accepts for a switch. An unquoted On/Off reaches the module as
// "1"/"" (the ini parser converts them), quoted ones and FPM's values as written.
bool read_flag(const std::string &text, bool &out)
{
    for (const char *word : {"1", "on", "yes", "true"}) {
        if (strcasecmp(text.c_str(), word) == 0) {
            out = true;
            return true;
        }
    }
    for (const char *word : {"", "0", "off", "no", "false", "none"}) {
        if (strcasecmp(text.c_str(), word) == 0) {
            out = false;
            return true;
        }
    }
    return false;
}

// Decimal digits only ("010" is ten; no sign, no 0x, no exponent), within the rule's range.
bool read_count(const std::string &text, const rule &r, long &out)
{
    // An unquoted Off reaches the module as "" (the ini parser converts it).
    if (r.off_is_zero && (text.empty() || strcasecmp(text.c_str(), "off") == 0)) {
        out = 0;
        return true;
    }
    if (text.empty()) {
        return false;
    }
    double value = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            return false;
        }
        value = value * 10 + (c - '0');
        if (value > r.max) {
            return false;
        }
    }
    if (value < r.min) {
        return false;
    }
    out = static_cast<long>(value);
    return true;
}

// Decimal seconds: digits with an optional fraction ("0.3", ".5", "2."), within the range.
bool read_seconds(const std::string &text, const rule &r, double &out)
{
    size_t digits = 0, points = 0;
    for (char c : text) {
        if (is_digit(c)) {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            return false;
        }
    }
    if (digits == 0 || points > 1) {
        return false;
    }
    const double value = zend_strtod(text.c_str(), nullptr);
    if (!(value >= r.min && value <= r.max)) {
        return false;
    }
    out = value;
    return true;
}

bool read_choice(const std::string &text, const rule &r, long &out)
{
    for (long i = 0; r.choices[i]; ++i) {
        if (strcasecmp(text.c_str(), r.choices[i]) == 0) {
            out = i;
            return true;
        }
    }
    return false;
}

std::string number_text(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%.15g", value);
    return text;
}

std::string expected(const rule &r)
{
    switch (r.type) {
    case kind::flag:
        return "On or Off";
    case kind::count:
        return std::string(r.off_is_zero ? "off or " : "") + "a whole number from " + number_text(r.min) + " to " +
               number_text(r.max);
    case kind::seconds:
        return "a number of seconds from " + number_text(r.min) + " to " + number_text(r.max);
    case kind::choice: {
        std::string words;
        for (size_t i = 0; r.choices[i]; ++i) {
            if (*r.choices[i]) { // the empty word stands for what php.ini makes of "none"
                words += (words.empty() ? "" : ", ") + std::string(r.choices[i]);
            }
        }
        return "one of " + words;
    }
    case kind::text:
        break;
    }
    return "a text";
}

// A value the setting cannot take: the engine keeps what was in force (at start-up: the
// default, which it applies next).
int refuse(zend_ini_entry *entry, zend_string *value, const rule &r, int stage)
{
    const char *current = entry->value ? ZSTR_VAL(entry->value) : "";
    if (stage == ZEND_INI_STAGE_STARTUP) {
        for (const zend_ini_entry_def *def = ini_entries; def->name; ++def) {
            if (ZSTR_LEN(entry->name) == def->name_length && memcmp(ZSTR_VAL(entry->name), def->name, def->name_length) == 0) {
                current = def->value; // not applied yet at this point
            }
        }
    }
    // A flag's value in the words the warning asks for ("1" is how php.ini keeps On).
    bool on = false;
    const std::string shown = r.type == kind::flag && read_flag(current, on) ? (on ? "On" : "Off")
                              : *current                                     ? current
                                                                             : "(empty)";
    if (stage == ZEND_INI_STAGE_STARTUP) {
        php_error_docref(nullptr, E_WARNING, "%s = \"%s\" is not %s; the default %s is used", ZSTR_VAL(entry->name),
                         ZSTR_VAL(value), expected(r).c_str(), shown.c_str());
    } else {
        php_error_docref(nullptr, E_WARNING, "%s = \"%s\" is not %s; %s stays in force", ZSTR_VAL(entry->name),
                         ZSTR_VAL(value), expected(r).c_str(), shown.c_str());
    }
    return FAILURE;
}

ZEND_INI_MH(on_update)
{
    ++revision.values;
    const rule &r = rule_of(mh_arg3);
    auto &values = *reinterpret_cast<mirvo_settings *>(ZEND_INI_GET_BASE());
    if (r.type == kind::text) {
        field<const char *>(values, mh_arg1) = ZSTR_VAL(new_value);
        return SUCCESS;
    }
    const std::string text = trimmed(new_value);
    bool read = false;
    switch (r.type) {
    case kind::flag:
        read = read_flag(text, field<bool>(values, mh_arg1));
        break;
    case kind::count:
        read = read_count(text, r, field<long>(values, mh_arg1));
        break;
    case kind::seconds:
        read = read_seconds(text, r, field<double>(values, mh_arg1));
        break;
    case kind::choice:
        read = read_choice(text, r, field<long>(values, mh_arg1));
        break;
    case kind::text:
        break;
    }
    return read ? SUCCESS : refuse(entry, new_value, r, stage);
}

bool same(const rule &r, const mirvo_settings &a, const mirvo_settings &b, const void *offset)
{
    switch (r.type) {
    case kind::flag:
        return field<bool>(a, offset) == field<bool>(b, offset);
    case kind::count:
    case kind::choice:
        return field<long>(a, offset) == field<long>(b, offset);
    case kind::seconds:
        return field<double>(a, offset) == field<double>(b, offset);
    case kind::text:
        return strcmp(field<const char *>(a, offset), field<const char *>(b, offset)) == 0;
    }
    return true;
}

std::string shown(const rule &r, const mirvo_settings &values, const void *offset)
{
    switch (r.type) {
    case kind::flag:
        return field<bool>(values, offset) ? "On" : "Off";
    case kind::count:
        return std::to_string(field<long>(values, offset));
    case kind::seconds:
        return number_text(field<double>(values, offset));
    case kind::choice:
        return r.choices[field<long>(values, offset)];
    case kind::text:
        return field<const char *>(values, offset);
    }
    return "";
}

// "mirvo.async_workers = 2 (this request: 4)" for each pool setting of the caller that the
// pool does not use; empty when they agree.
std::string pool_differences(const mirvo_settings &mine)
{
    std::string text;
    for (const zend_ini_entry_def *def = ini_entries; def->name; ++def) {
        const rule &r = rule_of(def->mh_arg3);
        if (r.applies == scope::pool && !same(r, pool_snapshot, mine, def->mh_arg1)) {
            text += (text.empty() ? "" : ", ") + std::string(def->name) + " = " +
                    shown(r, pool_snapshot, def->mh_arg1) + " (this request: " + shown(r, mine, def->mh_arg1) + ")";
        }
    }
    return text;
}

void take_snapshot(const mirvo_settings &mine)
{
    pool_snapshot = mine;
    for (const zend_ini_entry_def *def = ini_entries; def->name; ++def) {
        const rule &r = rule_of(def->mh_arg3);
        if (r.type != kind::text) {
            continue;
        }
        const char *&text = field<const char *>(pool_snapshot, def->mh_arg1);
        // Kept for the life of the process, like the snapshot; a request's text is not
        // valid beyond its request, so it is not kept at all.
        const char *copy = r.applies == scope::pool ? strdup(text) : nullptr;
        text = copy ? copy : "";
    }
}

// Prints as PHP prints a setting, but a pool setting shows the pool's value once the pool
// has started, and this request's only beside it when that differs.
ZEND_INI_DISP(display_setting)
{
    const rule &r = rule_of(ini_entry->mh_arg3);
    zend_string *value = type == ZEND_INI_DISPLAY_ORIG && ini_entry->modified ? ini_entry->orig_value : ini_entry->value;
    std::string text = value ? std::string(ZSTR_VAL(value), ZSTR_LEN(value)) : std::string();
    if (type == ZEND_INI_DISPLAY_ACTIVE && r.applies == scope::pool && pool_taken.load(std::memory_order_acquire)) {
        const mirvo_settings &mine = mirvo_request_settings();
        if (!same(r, pool_snapshot, mine, ini_entry->mh_arg1)) {
            text = shown(r, pool_snapshot, ini_entry->mh_arg1) + " (the delivery pool's; not " + text + ")";
        }
    }
    if (text.empty()) {
        text = sapi_module.phpinfo_as_text ? "no value" : "<i>no value</i>";
        PHPWRITE(text.data(), text.size());
    } else if (sapi_module.phpinfo_as_text) {
        PHPWRITE(text.data(), text.size());
    } else {
        php_html_puts(text.data(), text.size());
    }
}

} // namespace

void mirvo_settings_globals_init(void *globals)
{
    auto *values = static_cast<mirvo_settings *>(globals);
    *values = built_in;
}

const mirvo_settings &mirvo_request_settings()
{
    return *ZEND_MODULE_GLOBALS_BULK(mirvo);
}

unsigned long mirvo_settings_revision()
{
    return revision.values;
}

const mirvo_settings &mirvo_pool_settings_for_call()
{
    const mirvo_settings &mine = mirvo_request_settings();
    if (!pool_taken.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&snapshot_mutex);
        if (!pool_taken.load(std::memory_order_relaxed)) {
            take_snapshot(mine);
            pool_taken.store(true, std::memory_order_release);
        }
        pthread_mutex_unlock(&snapshot_mutex);
    }
    revisions &mine_now = revision;
    const unsigned load = module_load.load(std::memory_order_relaxed);
    if ((mine_now.compared != mine_now.values || mine_now.load != load) && !pool_warned.load(std::memory_order_relaxed)) {
        mine_now.compared = mine_now.values;
        mine_now.load = load;
        const std::string differences = pool_differences(mine);
        if (!differences.empty() && !pool_warned.exchange(true)) {
            php_error_docref(nullptr, E_WARNING,
                             "this process's delivery pool started with %s and keeps its settings until the process "
                             "ends (warned once)",
                             differences.c_str());
        }
    }
    return pool_snapshot;
}

const mirvo_settings &mirvo_pool_settings()
{
    return pool_snapshot;
}

void mirvo_settings_startup(int type, int module_number)
{
    // A server that loads the module again (Apache's graceful restart) reads php.ini again.
    pool_taken.store(false);
    pool_warned.store(false);
    module_load.fetch_add(1);
    REGISTER_INI_ENTRIES();
    // The transfers then fail their TLS checks: a CA that cannot be read never means "no checks".
    const char *cafile = mirvo_trusted_cafile();
    if (cafile && access(cafile, R_OK) != 0) {
        php_error_docref(nullptr, E_WARNING, "mirvo: the CA bundle \"%s\" cannot be read (%s); TLS checks will fail",
                         cafile, strerror(errno));
    }
}

const char *mirvo_trusted_cafile()
{
    const char *cafile = mirvo_request_settings().cafile;
    if (cafile && *cafile) {
        return cafile;
    }
#ifdef MIRVO_CAFILE
    return MIRVO_CAFILE;
#else
    return nullptr;
#endif
}

const char *mirvo_portal_url()
{
    const char *url = mirvo_request_settings().portal_url;
    return url && *url ? url : MIRVO_PORTAL_URL;
}

void mirvo_settings_shutdown(int type, int module_number)
{
    UNREGISTER_INI_ENTRIES();
}
