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
#include <new>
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
    // Where each byte's two digits go in the canonical form.
    static constexpr unsigned char at[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; ++i) {
        memcpy(text + at[i], table.text + 2 * id.bytes[i], 2);
    }
    text[8] = text[13] = text[18] = text[23] = '-';
    text[36] = '\0';
}

void message_ids_after_fork() noexcept
{
    id_generation.fetch_add(1, std::memory_order_relaxed);
}

message_terms terms_of(const async_message &m, uint64_t taken_ms)
{
    message_terms terms;
    terms.has_token = m.auth_length > 0;
    terms.retry = m.retry;
    terms.has_cafile = m.cafile != nullptr;
    terms.ssl_checks = static_cast<int32_t>(m.ssl_checks);
    terms.taken_ms = taken_ms;
    terms.deadline_ms = m.deadline_seconds > 0 ? taken_ms + static_cast<uint64_t>(m.deadline_seconds * 1000) : 0;
    terms.timeout_ms = static_cast<uint32_t>(std::min(m.timeout_seconds * 1000, 4e9));
    terms.id = m.id;
    return terms;
}

void encode_terms(const message_terms &terms, unsigned char *out)
{
    unsigned char *at = out;
    put<uint8_t>(at, message_terms_kind);
    put<uint8_t>(at, terms.has_token);
    put<uint8_t>(at, static_cast<uint8_t>(terms.retry));
    put<uint8_t>(at, terms.has_cafile);
    put<int32_t>(at, terms.ssl_checks);
    put<uint64_t>(at, terms.taken_ms);
    put<uint64_t>(at, terms.deadline_ms);
    put<uint32_t>(at, terms.timeout_ms);
    put<uint32_t>(at, terms.reporter);
    memcpy(at, terms.id.bytes, sizeof terms.id.bytes);
}

bool decode_terms(const unsigned char *p, size_t n, message_terms &terms)
{
    if (n < message_terms_size || p[0] != message_terms_kind) {
        return false;
    }
    const unsigned char *at = p + 1;
    terms.has_token = get<uint8_t>(at) != 0;
    terms.retry = retry_mode_of(get<uint8_t>(at));
    terms.has_cafile = get<uint8_t>(at) != 0;
    terms.ssl_checks = get<int32_t>(at);
    terms.taken_ms = get<uint64_t>(at);
    terms.deadline_ms = get<uint64_t>(at);
    terms.timeout_ms = get<uint32_t>(at);
    terms.reporter = get<uint32_t>(at);
    memcpy(terms.id.bytes, at, sizeof terms.id.bytes);
    return true;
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
    const double deadline = record.deadline();
    const long limit = record.timeout_ms();
    if (!std::isfinite(deadline)) {
        return limit;
    }
    const double left = std::max((deadline - monotonic_seconds()) * 1000.0, 1.0);
    return limit ? std::min(limit, timeout_milliseconds(left / 1000.0)) : timeout_milliseconds(left / 1000.0);
}

retry_state *ensure_state(async_record &record)
{
    if (!record.state) {
        void *memory = malloc(sizeof(retry_state));
        if (!memory) {
            return nullptr;
        }
        record.state = new (memory) retry_state;
        record.state->attempts = record.attempted ? 1 : 0;
    }
    return record.state;
}

void begin_attempt(async_record &record)
{
    if (record.state) {
        ++record.state->attempts;
    }
    record.attempted = true;
    if (spooled_part *part = record.spool_part()) {
        part->last_attempt_ms = wall_ms();
        if (part->first_attempt_ms == 0) {
            part->first_attempt_ms = part->last_attempt_ms;
        }
    }
}

unsigned attempts_of(const async_record &record)
{
    return record.state ? record.state->attempts : record.attempted ? 1 : 0;
}

bool note_attempt(async_record &record, const attempt_report &report, bool delivered)
{
    // A 2xx whose body was cut keeps the transfer's error for its report in the retry state.
    if (delivered && !record.state && report.result == CURLE_OK) {
        record.timeout_or_status = static_cast<uint32_t>(report.status);
        record.status_kept = true;
        return true;
    }
    retry_state *state = ensure_state(record);
    if (!state) {
        return false;
    }
    describe_attempt(report, state->reason, sizeof state->reason);
    state->last_status = report.status;
    state->last_code = static_cast<int>(report.result);
    return true;
}

long last_status_of(const async_record &record)
{
    return record.state ? record.state->last_status : record.status_kept ? record.timeout_or_status : 0;
}

int last_code_of(const async_record &record)
{
    return record.state ? record.state->last_code : 0;
}

const char *reason_of(const async_record &record, char *own, size_t size)
{
    if (record.state) {
        return record.state->reason;
    }
    if (record.status_kept) {
        snprintf(own, size, "HTTP %ld", last_status_of(record));
        return own;
    }
    // Never attempted, or its retry state could not be made.
    return record.attempted ? "out of memory" : "";
}

void add_to_reason(async_record &record, const char *text)
{
    if (retry_state *state = ensure_state(record)) {
        const size_t n = strlen(state->reason);
        snprintf(state->reason + n, sizeof state->reason - n, "%s", text);
    }
}

async_record *make_record(const async_message &m, const record_parts &parts)
{
    const size_t url_length = m.base_length + m.topic_length;
    const size_t cafile_length = (m.cafile ? strlen(m.cafile) : 0) + 1;
    const size_t parts_size = (parts.spooled ? sizeof(spooled_part) : 0) + (parts.ordered ? sizeof(order_lane *) : 0) +
                              (parts.reports ? sizeof(report_sink *) : 0);
    // The head keeps lengths in 32 bits.
    if (url_length >= UINT32_MAX || m.lines_length > UINT32_MAX || m.body_length > UINT32_MAX) {
        reports_message_dropped(parts.reports);
        return nullptr;
    }
    auto *record = static_cast<async_record *>(malloc(offsetof(async_record, bytes) + parts_size + url_length + 1 +
                                                      m.lines_length + m.body_length + cafile_length));
    if (!record) {
        reports_message_dropped(parts.reports);
        return nullptr;
    }
    const double now = monotonic_seconds();
    record->next = nullptr;
    record->called = now;
    record->id = m.id;
    record->state = nullptr;
    record->deadline_after = m.deadline_seconds > 0 ? static_cast<float>(std::min(m.deadline_seconds, 1e30)) : HUGE_VALF;
    record->timeout_or_status = static_cast<uint32_t>(timeout_milliseconds(m.timeout_seconds));
    record->url_length = static_cast<uint32_t>(url_length);
    record->lines_length = static_cast<uint32_t>(m.lines_length);
    record->body_length = static_cast<uint32_t>(m.body_length);
    record->gate = 0;
    record->retry = static_cast<uint16_t>(m.retry);
    record->ssl_checks = static_cast<uint16_t>(m.ssl_checks & 3);
    record->probe = false;
    record->delivered = false;
    record->attempted = false;
    record->spooled = parts.spooled;
    record->ordered = parts.ordered;
    record->reporting = parts.reports != nullptr;
    record->status_kept = false;
    char *at = record->bytes;
    if (parts.spooled) {
        new (at) spooled_part;
        at += sizeof(spooled_part);
    }
    if (parts.ordered) {
        *reinterpret_cast<order_lane **>(at) = nullptr;
        at += sizeof(order_lane *);
    }
    if (parts.reports) {
        *reinterpret_cast<report_sink **>(at) = parts.reports;
        at += sizeof(report_sink *);
    }
    for (auto [bytes, n] : {std::pair{m.base, m.base_length}, std::pair{m.topic, m.topic_length},
                            std::pair{"", size_t{1}}, std::pair{m.lines, m.lines_length},
                            std::pair{m.body, m.body_length}}) {
        if (n) {
            memcpy(at, bytes, n);
            at += n;
        }
    }
    memcpy(at, m.cafile ? m.cafile : "", cafile_length);
    return record;
}

void free_record(async_record *record)
{
    if (record->state) {
        free(record->state->answer);
        free(record->state);
    }
    free(record);
}

void discard_record(async_record *record)
{
    reports_message_dropped(record->reports());
    free_record(record);
}

void keep_answer(async_record &record, const answer_start &answer, long status)
{
    if (record.state) {
        free(record.state->answer);
        record.state->answer = nullptr;
        record.state->answer_length = 0;
    }
    if ((status >= 200 && status < 300) || answer.length == 0) {
        return;
    }
    retry_state *state = ensure_state(record);
    if (state && (state->answer = static_cast<char *>(malloc(answer.length)))) {
        memcpy(state->answer, answer.bytes, answer.length);
        state->answer_length = answer.length;
    }
}
