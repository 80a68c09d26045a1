// Making, freeing and timing message records (record.h). No lock: a record has one owner.
#include "transport/async/record.h"
#include "transport/async/reports.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Bumped in a forked child: each thread's generator notices and draws a new seed.
std::atomic<unsigned> id_generation{0};

struct id_generator {
    unsigned generation = ~0u;
    uint64_t state = 0;
};
thread_local id_generator generator;

uint64_t splitmix(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

template <typename T> void put(unsigned char *&at, T value)
{
    memcpy(at, &value, sizeof value);
    at += sizeof value;
}
template <typename T> T get(const unsigned char *&at)
{
    T value;
    memcpy(&value, at, sizeof value);
    at += sizeof value;
    return value;
}

} // namespace

message_id new_message_id() noexcept
{
    id_generator &g = generator;
    const unsigned generation = id_generation.load(std::memory_order_relaxed);
    if (g.generation != generation) {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
            timespec t;
            clock_gettime(CLOCK_REALTIME, &t);
            seed = (static_cast<uint64_t>(t.tv_nsec) << 32) ^ static_cast<uint64_t>(t.tv_sec) ^
                   (static_cast<uint64_t>(getpid()) << 16) ^ reinterpret_cast<uintptr_t>(&g);
        }
        g.state = seed;
        g.generation = generation;
    }
    const uint64_t ms = wall_ms();
    const uint64_t a = splitmix(g.state), b = splitmix(g.state);
    message_id id;
    for (int i = 0; i < 6; ++i) {
        id.bytes[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
    }
    id.bytes[6] = static_cast<unsigned char>(0x70 | (a & 0x0f)); // version 7
    id.bytes[7] = static_cast<unsigned char>(a >> 8);
    id.bytes[8] = static_cast<unsigned char>(0x80 | (b & 0x3f)); // variant 10
    for (int i = 9; i < 16; ++i) {
        id.bytes[i] = static_cast<unsigned char>(b >> (8 * (i - 8)));
    }
    return id;
}

void format_message_id(const message_id &id, char *text)
{
    // Two digits per byte from one table: the call formats every message's id.
    static const struct pairs {
        char text[512];
        constexpr pairs() : text()
        {
            constexpr char digits[] = "0123456789abcdef";
            for (int i = 0; i < 256; ++i) {
                text[2 * i] = digits[i >> 4];
                text[2 * i + 1] = digits[i & 0x0f];
            }
        }
    } table;
    char *at = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            *at++ = '-';
        }
        memcpy(at, table.text + 2 * id.bytes[i], 2);
        at += 2;
    }
    *at = '\0';
}

void message_ids_after_fork() noexcept
{
    id_generation.fetch_add(1, std::memory_order_relaxed);
}

message_terms terms_of(const async_message &m, uint64_t now_unix_ms)
{
    message_terms terms;
    terms.id = m.id;
    terms.retry = m.retry;
    terms.timeout_ms = static_cast<uint32_t>(timeout_milliseconds(m.timeout_seconds));
    terms.has_deadline = m.deadline_seconds > 0;
    if (terms.has_deadline) {
        terms.deadline_unix_ms = now_unix_ms + static_cast<uint64_t>(std::ceil(std::min(m.deadline_seconds, 1e12) * 1000.0));
    }
    terms.cafile = m.cafile;
    terms.cafile_length = m.cafile ? strlen(m.cafile) : 0;
    return terms;
}

size_t encoded_terms_size(const message_terms &terms)
{
    return message_terms_fixed_size + terms.cafile_length;
}

void encode_terms(const message_terms &terms, unsigned char *out)
{
    unsigned char *at = out;
    memcpy(at, terms.id.bytes, sizeof terms.id.bytes);
    at += sizeof terms.id.bytes;
    put<uint8_t>(at, static_cast<uint8_t>(terms.retry == retry_mode::safe ? 1 : terms.retry == retry_mode::all ? 2 : 0));
    put<uint8_t>(at, terms.has_deadline ? 1 : 0);
    put<uint16_t>(at, 0);
    put<uint32_t>(at, terms.timeout_ms);
    put<uint64_t>(at, terms.deadline_unix_ms);
    put<uint32_t>(at, static_cast<uint32_t>(terms.cafile_length));
    if (terms.cafile_length) {
        memcpy(at, terms.cafile, terms.cafile_length);
    }
}

bool decode_terms(const unsigned char *p, size_t n, message_terms &terms, size_t &used)
{
    if (n < message_terms_fixed_size) {
        return false;
    }
    const unsigned char *at = p;
    memcpy(terms.id.bytes, at, sizeof terms.id.bytes);
    at += sizeof terms.id.bytes;
    const auto mode = get<uint8_t>(at);
    const auto flags = get<uint8_t>(at);
    get<uint16_t>(at);
    terms.timeout_ms = get<uint32_t>(at);
    terms.deadline_unix_ms = get<uint64_t>(at);
    const auto cafile_length = get<uint32_t>(at);
    if (mode > 2 || (flags & ~1u) || cafile_length > n - message_terms_fixed_size ||
        (cafile_length && memchr(at, '\0', cafile_length))) {
        return false;
    }
    terms.retry = retry_mode_of(mode);
    terms.has_deadline = flags & 1;
    terms.cafile = cafile_length ? reinterpret_cast<const char *>(at) : nullptr;
    terms.cafile_length = cafile_length;
    used = message_terms_fixed_size + cafile_length;
    return true;
}

void apply_terms(const message_terms &terms, uint64_t now_unix_ms, async_message &m)
{
    m.id = terms.id;
    m.retry = terms.retry;
    m.timeout_seconds = terms.timeout_ms / 1000.0;
    m.deadline_seconds = 0;
    if (terms.has_deadline) {
        m.deadline_seconds = terms.deadline_unix_ms > now_unix_ms ? (terms.deadline_unix_ms - now_unix_ms) / 1000.0 : 1e-9;
    }
}

double monotonic_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

uint64_t wall_ms()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec / 1000000);
}

long timeout_milliseconds(double seconds)
{
    if (!(seconds > 0)) {
        return 0;
    }
    const double ms = seconds * 1000.0;
    return ms < 1 ? 1 : static_cast<long>(std::min(ms, 2147483647.0));
}

long attempt_timeout_milliseconds(const async_record &record)
{
    if (!std::isfinite(record.deadline)) {
        return record.timeout_ms;
    }
    const double left = std::max((record.deadline - monotonic_seconds()) * 1000.0, 1.0);
    return record.timeout_ms ? std::min(record.timeout_ms, timeout_milliseconds(left / 1000.0)) :
                               timeout_milliseconds(left / 1000.0);
}

void add_to_reason(async_record &record, const char *text)
{
    const size_t n = strlen(record.reason);
    snprintf(record.reason + n, sizeof record.reason - n, "%s", text);
}

async_record *make_record(const async_message &m)
{
    const size_t url_length = m.base_length + m.topic_length;
    const size_t cafile_length = m.cafile ? strlen(m.cafile) + 1 : 0;
    auto *record = static_cast<async_record *>(
        malloc(offsetof(async_record, bytes) + url_length + 1 + m.lines_length + m.body_length + cafile_length));
    if (!record) {
        return nullptr;
    }
    record->next = nullptr;
    record->ssl_checks = m.ssl_checks;
    record->timeout_ms = timeout_milliseconds(m.timeout_seconds);
    record->retry = m.retry;
    const double now = monotonic_seconds();
    record->deadline = m.deadline_seconds > 0 ? now + m.deadline_seconds : HUGE_VAL;
    record->due = 0;
    record->sequence = 0;
    record->spool = spool_ref();
    record->first_attempt_ms = record->last_attempt_ms = 0;
    record->last_status = 0;
    record->last_code = 0;
    record->attempts = 0;
    record->gate = 0;
    record->probe = false;
    record->delivered = false;
    record->reason[0] = '\0';
    record->id = m.id;
    record->answer = nullptr;
    record->answer_length = 0;
    record->reports = nullptr;
    record->called = now;
    record->lane = nullptr;
    record->url_length = url_length;
    record->lines_length = m.lines_length;
    record->body_length = m.body_length;
    record->cafile_length = cafile_length;
    char *at = record->bytes;
    for (auto [bytes, n] : {std::pair{m.base, m.base_length}, std::pair{m.topic, m.topic_length},
                            std::pair{"", size_t{1}}, std::pair{m.lines, m.lines_length},
                            std::pair{m.body, m.body_length}, std::pair{m.cafile, cafile_length}}) {
        if (n) {
            memcpy(at, bytes, n);
            at += n;
        }
    }
    return record;
}

void free_record(async_record *record)
{
    free(record->answer);
    free(record);
}

void discard_record(async_record *record)
{
    reports_message_dropped(record->reports);
    free_record(record);
}

void keep_answer(async_record &record, const answer_start &answer, long status)
{
    free(record.answer);
    record.answer = nullptr;
    record.answer_length = 0;
    if ((status >= 200 && status < 300) || answer.length == 0) {
        return;
    }
    if ((record.answer = static_cast<char *>(malloc(answer.length)))) {
        memcpy(record.answer, answer.bytes, answer.length);
        record.answer_length = answer.length;
    }
}
