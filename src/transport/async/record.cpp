// Making, freeing and timing message records (record.h). No lock: a record has one owner.
#include "transport/async/record.h"
#include "transport/async/reports.h"

#include <endian.h>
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

// One generator per thread, so drawing an id takes no lock. A forked child inherits a copy of the
// forking thread's state, which is why new_message_id compares generations before it draws.
thread_local id_generator generator;

// The state moves on by a fixed odd step, so it runs through all 64-bit values before one repeats;
// the shifts and multiplications scramble only the returned copy, never the state.
uint64_t splitmix(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Through memcpy because the target may be unaligned. Callers name T, which fixes the width
// written; the bytes are in the machine's own order.
template <typename T> void put(unsigned char *&at, T value)
{
    memcpy(at, &value, sizeof value);
    at += sizeof value;
}
// Mirror of put. It checks no bounds: the caller must know that enough bytes are left.
template <typename T> T get(const unsigned char *&at)
{
    T value;
    memcpy(&value, at, sizeof value);
    at += sizeof value;
    return value;
}

} // namespace

// The time goes in front in big-endian order, so ids of different milliseconds sort by time when
// compared as bytes; within one millisecond the order is random. The generator must belong to the
// calling thread, since its state changes without a lock.
message_id new_message_id(id_generator &g, uint64_t unix_ms) noexcept
{
    const unsigned generation = id_generation.load(std::memory_order_relaxed);
    if (g.generation != generation) {
        uint64_t seed = 0;
        // GRND_NONBLOCK makes the call fail rather than wait while the kernel's random source is
        // not ready. The seed then comes from the clock, the process id and the generator's
        // address, so that processes and threads still start apart.
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
            timespec t;
            clock_gettime(CLOCK_REALTIME, &t);
            seed = (static_cast<uint64_t>(t.tv_nsec) << 32) ^ static_cast<uint64_t>(t.tv_sec) ^
                   (static_cast<uint64_t>(getpid()) << 16) ^ reinterpret_cast<uintptr_t>(&g);
        }
        g.state = seed;
        g.generation = generation;
    }
    const uint64_t a = splitmix(g.state), b = splitmix(g.state);
    // 48 bits of milliseconds, version 7 and 12 random bits; variant 10 and 62 random bits.
    const uint64_t high = htobe64((unix_ms & 0xffffffffffffull) << 16 | 0x7000 | (a & 0x0fff));
    // The mask leaves the low 62 bits and the OR sets the top two to binary 10, so byte 8 of the
    // id lies between 0x80 and 0xbf.
    const uint64_t low = htobe64((b & 0x3fffffffffffffffull) | 0x8000000000000000ull);
    message_id id;
    memcpy(id.bytes, &high, sizeof high);
    memcpy(id.bytes + 8, &low, sizeof low);
    return id;
}

message_id new_message_id() noexcept
{
    return new_message_id(generator, wall_ms());
}

// Writes 37 bytes to text: 32 digits, four dashes and the terminator.
void format_message_id(const message_id &id, char *text)
{
    // Two digits per byte from one table: the call formats every message's id.
    static const struct pairs {
        char text[512];
        // Being constexpr, it lets the table be filled before the program runs, so the first call
        // has no setup to do.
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
    // Byte 4 goes to position 9 because position 8 is a dash. A byte of 0xa7 (167) copies the two
    // characters at offset 334 of the table, "a7".
    for (int i = 0; i < 16; ++i) {
        memcpy(text + at[i], table.text + 2 * id.bytes[i], 2);
    }
    text[8] = text[13] = text[18] = text[23] = '-';
    text[36] = '\0';
}

// Without this, parent and child would go on from the same generator state and draw the same
// random bits. It is one atomic addition, so it can run in a fork handler.
void message_ids_after_fork() noexcept
{
    id_generation.fetch_add(1, std::memory_order_relaxed);
}

// Turns the call's relative seconds into wall-clock times, which still mean something to another
// process reading them from the spool. The reporter is not set here.
message_terms terms_of(const async_message &m, uint64_t taken_ms)
{
    message_terms terms;
    terms.has_token = m.auth_length > 0;
    terms.retry = m.retry;
    terms.has_cafile = m.cafile != nullptr;
    terms.ssl_checks = static_cast<int32_t>(m.ssl_checks);
    terms.taken_ms = taken_ms;
    // 0 stands for no deadline. Taken at 1000 with 2.5 seconds allowed, the deadline is 3500.
    terms.deadline_ms = m.deadline_seconds > 0 ? taken_ms + static_cast<uint64_t>(m.deadline_seconds * 1000) : 0;
    // The cap of 4e9 keeps the product within 32 bits.
    terms.timeout_ms = static_cast<uint32_t>(std::min(m.timeout_seconds * 1000, 4e9));
    terms.id = m.id;
    return terms;
}

// The order and widths here are the format: decode_terms reads the same sequence, so a change must
// be made in both, under another kind if old records are still to be told apart. The fields take
// 32 bytes and the id follows; the caller provides the room.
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

// Length and kind are checked before anything is read, so the gets below stay inside the buffer
// and terms is untouched when the answer is false. Bytes beyond message_terms_size are ignored.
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

// Counts from an arbitrary start and is not moved by a stepped wall clock, so deadlines are
// measured with it. Its values compare only with others of the same clock.
double monotonic_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {

// Unix time less monotonic time in ns, and when (monotonic ns) it was taken: a message's
// wall-clock milliseconds come from the one clock read its call makes. Retaken once it is a
// second old, so a stepped wall clock is followed within a second. Either thread's pair of
// values is a sound one; a torn pair only means an earlier or a later offset.
std::atomic<int64_t> wall_offset_ns{0};
// INT64_MIN means no offset has been taken yet.
std::atomic<int64_t> wall_offset_at{INT64_MIN};

} // namespace

// Adds the cached offset to the caller's monotonic reading: 5.0 seconds with an offset of
// 1,700,000,000 seconds gives 1,700,000,005,000 ms.
uint64_t wall_ms_at(double monotonic)
{
    const auto now_ns = static_cast<int64_t>(monotonic * 1e9);
    const int64_t at = wall_offset_at.load(std::memory_order_relaxed);
    int64_t offset = wall_offset_ns.load(std::memory_order_relaxed);
    // The test for INT64_MIN must come first, as subtracting that value would overflow. The last
    // test catches a reading older than the stored one, as when another thread has just refreshed
    // it.
    if (at == INT64_MIN || now_ns - at > 1000000000 || now_ns < at) {
        timespec wall, mono;
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        // The nanosecond difference may be negative; the sum is still right. Wall 100 s + 200 ns
        // less monotonic 40 s + 900 ns is 60 s less 700 ns.
        offset = (static_cast<int64_t>(wall.tv_sec) - static_cast<int64_t>(mono.tv_sec)) * 1000000000 +
                 (static_cast<int64_t>(wall.tv_nsec) - static_cast<int64_t>(mono.tv_nsec));
        wall_offset_ns.store(offset, std::memory_order_relaxed);
        wall_offset_at.store(now_ns, std::memory_order_relaxed);
    }
    const int64_t wall_ns = now_ns + offset;
    // A time at or before the epoch becomes 0 instead of wrapping to a huge unsigned number.
    return wall_ns > 0 ? static_cast<uint64_t>(wall_ns / 1000000) : 0;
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

// The smaller of the message's timeout and the time left to its deadline: with a timeout of 30000
// ms and 1.2 seconds left, 1200. A timeout of 0 sets no limit, so then the time left alone
// decides.
long attempt_timeout_milliseconds(const async_record &record)
{
    const double deadline = record.deadline();
    const long limit = record.timeout_ms();
    if (!std::isfinite(deadline)) {
        return limit;
    }
    // At least 1 ms, because a deadline already passed would otherwise yield 0, which means no
    // limit.
    const double left = std::max((deadline - monotonic_seconds()) * 1000.0, 1.0);
    return limit ? std::min(limit, timeout_milliseconds(left / 1000.0)) : timeout_milliseconds(left / 1000.0);
}

// The state is allocated only once something needs it, so a message delivered at its first attempt
// can do without. Null when there is no memory; callers must check.
retry_state *ensure_state(async_record &record)
{
    if (!record.state) {
        void *memory = malloc(sizeof(retry_state));
        if (!memory) {
            return nullptr;
        }
        record.state = new (memory) retry_state;
        // begin_attempt counts only when a state exists, so a first attempt made without one is
        // added here. The next begin_attempt then brings the count to 2.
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
        // Only the first attempt finds 0 here; later ones move last_attempt_ms alone.
        if (part->first_attempt_ms == 0) {
            part->first_attempt_ms = part->last_attempt_ms;
        }
    }
}

unsigned attempts_of(const async_record &record)
{
    return record.state ? record.state->attempts : record.attempted ? 1 : 0;
}

// Records what came of an attempt. A plain delivery fits into the record's head without an
// allocation; everything else goes to the retry state. False means there was no memory for that
// state and the result was not kept.
bool note_attempt(async_record &record, const attempt_report &report, bool delivered)
{
    // A 2xx whose body was cut keeps the transfer's error for its report in the retry state.
    if (delivered && !record.state && report.result == CURLE_OK) {
        // Overwrites the timeout that make_record stored in this field. A delivered message has no
        // further attempt that would need it, and status_kept tells readers which of the two it
        // holds.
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

// Without a state, 0 equals CURLE_OK, which fits a delivery noted in the head; it is also the
// answer for a record never attempted or one whose state could not be made.
int last_code_of(const async_record &record)
{
    return record.state ? record.state->last_code : 0;
}

// The result may point into the record's state, into the caller's buffer or to a literal, so it
// must not be freed or used after the record or the buffer is gone.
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

// Text that does not fit is cut off, and the result stays terminated. Without memory for a state
// the text is dropped.
void add_to_reason(async_record &record, const char *text)
{
    if (retry_state *state = ensure_state(record)) {
        const size_t n = strlen(state->reason);
        snprintf(state->reason + n, sizeof state->reason - n, "%s", text);
    }
}

// Header lines and CA path in one block that many records can point to. The maker owns the first
// hold and must release it. Null when a length does not fit 32 bits, the auth range leaves the
// lines, or memory is short.
shared_lines *make_shared_lines(const char *lines, size_t length, size_t auth_at, size_t auth_length,
                                const char *cafile) noexcept
{
    const size_t cafile_length = cafile ? strlen(cafile) : 0;
    if (length >= UINT32_MAX || cafile_length >= UINT32_MAX || auth_at + auth_length > length) {
        return nullptr;
    }
    void *memory = malloc(offsetof(shared_lines, text) + length + cafile_length + 1);
    if (!memory) {
        return nullptr;
    }
    auto *shared = new (memory) shared_lines;
    shared->holds.store(1, std::memory_order_relaxed);
    shared->lines_length = static_cast<uint32_t>(length);
    shared->auth_at = static_cast<uint32_t>(auth_at);
    shared->auth_length = static_cast<uint32_t>(auth_length);
    shared->cafile_length = static_cast<uint32_t>(cafile_length);
    if (length) {
        memcpy(shared->text, lines, length);
    }
    // Copies the terminator too; with no CA path that single byte is all that is written, which
    // the + 1 in the allocation covers.
    memcpy(shared->text + length, cafile ? cafile : "", cafile_length + 1);
    return shared;
}

// The caller must already have a hold, so the count cannot reach zero meanwhile and relaxed order
// is enough.
void hold_shared_lines(shared_lines *shared) noexcept
{
    shared->holds.fetch_add(1, std::memory_order_relaxed);
}

void release_shared_lines(shared_lines *shared) noexcept
{
    // The last one let go may be another thread than the maker's: what they wrote before
    // letting go must be seen before the block is freed.
    if (shared && shared->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        shared->~shared_lines();
        free(shared);
    }
}

// The closing quote takes the place of the terminator format_message_id wrote, and a new one
// follows. The line needs room for the start, the id, the quote and the terminator.
void format_key_line(const message_id &id, char *line)
{
    memcpy(line, key_line_start, sizeof key_line_start - 1);
    char *text = line + sizeof key_line_start - 1;
    format_message_id(id, text);
    text[message_id_text_length] = '"';
    text[message_id_text_length + 1] = '\0';
}

// Builds the message in one block: head, the optional parts, URL with terminator, then lines, body
// and CA path with terminator; when sharing, only the body follows the URL. On failure it returns
// null and has already told the report sink, so the caller must not report the drop again.
async_record *make_record(const async_message &m, const record_parts &parts)
{
    const bool shares = m.shared != nullptr;
    const size_t url_length = m.base_length + m.topic_length;
    // Sharing, the lines and the CA path stay in the shared block.
    const size_t lines_length = shares ? 0 : m.lines_length;
    const size_t cafile_length = shares ? 0 : (m.cafile ? strlen(m.cafile) : 0) + 1;
    // The parts counted here must be the ones laid down below. With none of them, a URL of 20
    // bytes, 100 of lines, 50 of body and no CA path need 172 bytes after the head: 20 + 1 + 100 +
    // 50 + 1.
    const size_t parts_size = (parts.spooled ? sizeof(spooled_part) : 0) + (parts.ordered ? sizeof(order_lane *) : 0) +
                              (parts.reports ? sizeof(report_sink *) : 0) + (shares ? sizeof(shared_lines *) : 0);
    // The head keeps lengths in 32 bits.
    if (url_length >= UINT32_MAX || m.lines_length > UINT32_MAX || m.body_length > UINT32_MAX) {
        reports_message_dropped(parts.reports);
        return nullptr;
    }
    auto *record = static_cast<async_record *>(record_memory(offsetof(async_record, bytes) + parts_size + url_length +
                                                             1 + lines_length + m.body_length + cafile_length));
    if (!record) {
        reports_message_dropped(parts.reports);
        return nullptr;
    }
    // No constructor runs on this memory, so the fields are set by hand; a new one needs its line
    // here too.
    record->next = nullptr;
    record->called = m.called > 0 ? m.called : monotonic_seconds();
    record->id = m.id;
    record->state = nullptr;
    // Infinity stands for no deadline and is what attempt_timeout_milliseconds tests for. The cap
    // keeps a huge finite number within the range of a float.
    record->deadline_after = m.deadline_seconds > 0 ? static_cast<float>(std::min(m.deadline_seconds, 1e30)) : HUGE_VALF;
    record->timeout_or_status = static_cast<uint32_t>(timeout_milliseconds(m.timeout_seconds));
    record->url_length = static_cast<uint32_t>(url_length);
    // The call's own length, even when sharing, where the local lines_length is 0 and the bytes
    // are in the shared block.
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
    record->shares = shares;
    record->keyed = m.key_from_id;
    char *at = record->bytes;
    if (parts.spooled) {
        new (at) spooled_part;
        at += sizeof(spooled_part);
    }
    // The slot stays null until enqueue assigns a lane; leave_lane does nothing for a record whose
    // slot is null.
    if (parts.ordered) {
        *reinterpret_cast<order_lane **>(at) = nullptr;
        at += sizeof(order_lane *);
    }
    if (parts.reports) {
        *reinterpret_cast<report_sink **>(at) = parts.reports;
        at += sizeof(report_sink *);
    }
    if (shares) {
        // The record's own hold, given back by free_record. Taken only after the allocation
        // succeeded, so the failures above leave the count alone.
        hold_shared_lines(m.shared);
        *reinterpret_cast<shared_lines **>(at) = m.shared;
        at += sizeof(shared_lines *);
    }
    // memcpy of a null pointer is undefined even for 0 bytes: an empty topic or body may be one.
    auto copy = [&at](const char *bytes, size_t n) {
        if (n) {
            memcpy(at, bytes, n);
            at += n;
        }
    };
    copy(m.base, m.base_length);
    copy(m.topic, m.topic_length);
    *at++ = '\0';
    if (!shares) {
        copy(m.lines, lines_length);
        copy(m.body, m.body_length);
        memcpy(at, m.cafile ? m.cafile : "", cafile_length);
    } else {
        copy(m.body, m.body_length);
    }
    return record;
}

// Frees the record and what it owns without telling its report sink; discard_record is for a
// record whose sink must still hear of the drop.
void free_record(async_record *record)
{
    if (record->state) {
        free(record->state->answer);
        free(record->state);
    }
    // Must come before the record's memory goes, since the pointer to the shared block lies inside
    // it.
    release_shared_lines(record->shared());
    free_record_memory(record);
}

void discard_record(async_record *record)
{
    reports_message_dropped(record->reports());
    free_record(record);
}

// Keeps the start of the last attempt's response body. An answer from an earlier attempt is
// dropped first, so it can never be paired with a later status.
void keep_answer(async_record &record, const answer_start &answer, long status)
{
    if (record.state) {
        free(record.state->answer);
        record.state->answer = nullptr;
        record.state->answer_length = 0;
    }
    // A success or an empty body leaves nothing to keep: 204 stores nothing, 503 with 120 bytes
    // stores those 120.
    if ((status >= 200 && status < 300) || answer.length == 0) {
        return;
    }
    retry_state *state = ensure_state(record);
    // If either allocation fails, the message goes on without its answer. The copy has no
    // terminator, so readers need answer_length.
    if (state && (state->answer = static_cast<char *>(malloc(answer.length)))) {
        memcpy(state->answer, answer.bytes, answer.length);
        state->answer_length = answer.length;
    }
}
