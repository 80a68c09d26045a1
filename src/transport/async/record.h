// The message record of background delivery: what a sendAsync call hands over (a view into
// the caller's memory) and the one heap block the pool keeps for it until it ends. Below the
// queue and the spool: both include this header, neither includes the other's.
//
// A record belongs to exactly one owner at a time: the call that made it, then the queue
// (under pool_mutex, see queue.h), then the thread that takes it for an attempt. Nothing in
// it is shared between threads while it is in flight, so it needs no lock of its own.
#pragma once

#include "transport/retry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// A message's id: a UUIDv7 (RFC 9562: 48 bits of Unix milliseconds, the version, 74 random
// bits), made at the call and sent with every attempt of the message, whoever makes it.
struct message_id {
    unsigned char bytes[16];
};
constexpr size_t message_id_text_length = 36;
// A new id. No lock and no system call after a thread's first: each thread draws from its
// own generator, seeded from the kernel, and seeded again in a forked child.
message_id new_message_id() noexcept;
// A generator of ids that one thread owns (the caller keeps it where that thread alone
// reaches it).
struct id_generator {
    unsigned generation = ~0u;
    uint64_t state = 0;
};
// An id of unix_ms (a call's, its time read already) from that thread's generator.
message_id new_message_id(id_generator &generator, uint64_t unix_ms) noexcept;
// The lowercase canonical form ("0190d7e4-5a1b-7c3d-8e9f-0a1b2c3d4e5f") and a NUL.
void format_message_id(const message_id &id, char *text);
// Called in a forked child: no id the parent made can come again.
void message_ids_after_fork() noexcept;
struct report_sink;
struct answer_start;
struct attempt_report;
struct order_lane;
// A caller's memory of the reach gate its URL had (a client's, between calls), checked and
// updated under the pool's lock; serial 0: none yet.
struct gate_hint {
    unsigned index = 0;
    uint64_t serial = 0;
};

// Header lines and a CA path that many messages have alike (a client's own lines for one
// token and CA file): made once, never changed, held by every record that points at it and
// by its maker, freed by the last one let go (from any thread).
struct shared_lines {
    std::atomic<uint32_t> holds;
    uint32_t lines_length; // lines, each ending in a NUL
    uint32_t auth_at, auth_length; // the Authorization line among them (length 0: none)
    uint32_t cafile_length;        // 0: none (libcurl's store)
    char text[1];                  // the lines, then the CA path and a NUL

    const char *lines() const { return text; }
    const char *cafile() const { return cafile_length ? text + lines_length : nullptr; }
};
// nullptr when memory ran out or a length does not fit; held once (by the caller).
shared_lines *make_shared_lines(const char *lines, size_t length, size_t auth_at, size_t auth_length,
                                const char *cafile) noexcept;
void hold_shared_lines(shared_lines *shared) noexcept;
void release_shared_lines(shared_lines *shared) noexcept; // nullptr: nothing

// The Idempotency-Key line of an id, with its NUL.
constexpr char key_line_start[] = "Idempotency-Key: \"";
constexpr size_t key_line_size = sizeof key_line_start - 1 + message_id_text_length + 2;
void format_key_line(const message_id &id, char *line);

// What one background POST needs, as views into the caller's memory: the call copies it
// into one record of its own before it returns.
struct async_message {
    const char *base = nullptr; // the fabric URL; the topic follows it without a separator
    size_t base_length = 0;
    const char *topic = nullptr;
    size_t topic_length = 0;
    const char *lines = nullptr; // header lines, each ending in a NUL
    size_t lines_length = 0;
    const char *body = nullptr;
    size_t body_length = 0;
    size_t auth_at = 0;     // the Authorization line among the lines, NUL included
    size_t auth_length = 0; // 0: the message has none
    long ssl_checks = 0;
    const char *cafile = nullptr; // the CA bundle to trust, nullptr = libcurl's store
    double timeout_seconds = 0;   // mirvo.async_timeout of the caller, 0 = no limit
    double deadline_seconds = 0;  // mirvo.async_deadline of the caller, 0 = none
    retry_mode retry = retry_mode::none; // mirvo.async_retry of the caller
    message_id id = {};
    double called = 0; // monotonic seconds of the call; 0: read when the record is made
    // When set, lines and cafile are this block's: the record holds it instead of copying
    // them (the spool's path never sets it: its frames keep whole lines).
    shared_lines *shared = nullptr;
    // The Idempotency-Key line is not among the lines: the request gets it from the id.
    bool key_from_id = false;
    // The caller's memory of the reach gate of its URL's origin, when the origin is the
    // base's whatever the topic (nullptr: looked up by the URL).
    gate_hint *gate = nullptr;
};

struct spool_file;

// Where a taken message lives on disk; empty when the spool is off.
struct spool_ref {
    spool_file *file = nullptr;
    uint64_t offset = 0;
};

// What only a message whose attempt did not deliver it needs, made at its first such
// attempt: a message that goes through at once never pays for it.
struct retry_state {
    double due = 0;        // while waiting: when the next attempt may start
    uint64_t sequence = 0; // order of equal due times
    unsigned attempts = 0; // made so far
    long last_status = 0;  // of the last attempt, 0 when no answer came
    int last_code = 0;     // libcurl's result of the last attempt
    char *answer = nullptr; // the start of the last answer's body when it was no 2xx (malloc)
    size_t answer_length = 0;
    char reason[96] = "";  // what the last attempt came to
};

// With a spool: where the message is written, and its attempts' times for its dead letter
// and for the mark that tells an adopter how long an attempt may still reach the fabric.
struct spooled_part {
    spool_ref ref;
    uint64_t first_attempt_ms = 0, last_attempt_ms = 0; // Unix ms, 0 before the first
};

// One message in one block: a head of 64 bytes, the parts only some messages need (spool,
// order lane, report sink, shared lines; flagged in the head), then URL, header lines, body
// and the caller's CA path, so that taking a message costs the caller one allocation and one
// copy. With shared lines, the lines and the CA path are the block's, not in the record.
struct async_record {
    async_record *next;
    double called;       // monotonic seconds of the call (for an adopted one: from its id's time)
    message_id id;
    retry_state *state;  // nullptr until an attempt did not deliver it (see ensure_state)
    float deadline_after; // seconds from `called` after which no attempt starts; +inf: none
    // Until it ends, each attempt's time limit in ms (0: none); once delivered without a
    // retry state, the answer's status (no attempt needs the limit any more).
    uint32_t timeout_or_status;
    uint32_t url_length, lines_length, body_length;
    uint16_t gate;       // index in the queue's gates
    uint16_t retry : 2;  // retry_mode
    uint16_t ssl_checks : 2; // the bits of mirvo's __sslchecks the transfer reads
    uint16_t probe : 1;  // the attempt under way is its gate's probe
    uint16_t delivered : 1; // once ended
    uint16_t attempted : 1; // an attempt was made (the count is in the state once there is one)
    uint16_t spooled : 1;   // a spooled_part is in the block
    uint16_t ordered : 1;   // an order_lane pointer is in the block
    uint16_t reporting : 1; // a report_sink pointer is in the block
    uint16_t status_kept : 1; // timeout_or_status holds the status
    uint16_t shares : 1;      // a shared_lines pointer is in the block; no lines or CA path in it
    uint16_t keyed : 1;       // the request's Idempotency-Key line is made from the id
    // [parts] url and a NUL, then lines (each ending in NUL), body, CA path and a NUL; or,
    // sharing, url and a NUL, body
    char bytes[1];

    double deadline() const { return called + static_cast<double>(deadline_after); }
    void set_deadline(double at) { deadline_after = static_cast<float>(at - called); }
    long timeout_ms() const { return status_kept ? 0 : static_cast<long>(timeout_or_status); }
    retry_mode retry_policy() const { return static_cast<retry_mode>(retry); }
    spooled_part *spool_part() { return spooled ? reinterpret_cast<spooled_part *>(bytes) : nullptr; }
    const spooled_part *spool_part() const { return spooled ? reinterpret_cast<const spooled_part *>(bytes) : nullptr; }
    spool_ref spool() const { return spooled ? spool_part()->ref : spool_ref(); }
    order_lane **lane_slot()
    {
        return ordered ? reinterpret_cast<order_lane **>(bytes + (spooled ? sizeof(spooled_part) : 0)) : nullptr;
    }
    order_lane *lane() { return ordered ? *lane_slot() : nullptr; }
    report_sink *reports() const
    {
        return reporting ? *reinterpret_cast<report_sink *const *>(bytes + parts_size()) : nullptr;
    }
    size_t parts_size() const { return (spooled ? sizeof(spooled_part) : 0) + (ordered ? sizeof(order_lane *) : 0); }
    size_t shared_at() const { return parts_size() + (reporting ? sizeof(report_sink *) : 0); }
    shared_lines *shared() const
    {
        return shares ? *reinterpret_cast<shared_lines *const *>(bytes + shared_at()) : nullptr;
    }
    size_t tail_at() const { return shared_at() + (shares ? sizeof(shared_lines *) : 0); }
    const char *url() const { return bytes + tail_at(); }
    const char *lines() const { return shares ? shared()->lines() : url() + url_length + 1; }
    const char *body() const { return shares ? url() + url_length + 1 : lines() + lines_length; }
    const char *cafile() const
    {
        return shares ? shared()->cafile() : *(body() + body_length) ? body() + body_length : nullptr;
    }
};
static_assert(offsetof(async_record, bytes) == 64, "a queued message's head is 64 bytes");

// The parts a record is made with.
struct record_parts {
    bool spooled = false;
    bool ordered = false;
    report_sink *reports = nullptr;
};

// The terms a message's call decided, as the spool keeps them at the start of a message
// frame's payload (kind 3), so that whoever delivers it later (another process adopting it,
// the failed-messages tool) does so on those terms. 48 bytes, little-endian:
//   u8 kind (3), u8 1 when an Authorization line was left out, u8 retry mode (0 none,
//   1 safe, 2 all), u8 1 when a CA path follows the body, i32 TLS checks, u64 taken (Unix ms),
//   u64 deadline (Unix ms, 0: none), u32 time limit of each attempt in ms (0: none),
//   u32 reporter (the number of the report sink of the PHP thread that queued it, 0: none;
//   meaningful only to the process that wrote it), u8[16] id
struct message_terms {
    bool has_token = false;
    retry_mode retry = retry_mode::none;
    bool has_cafile = false;
    int32_t ssl_checks = 0;
    uint64_t taken_ms = 0, deadline_ms = 0;
    uint32_t timeout_ms = 0;
    uint32_t reporter = 0;
    message_id id = {};
};
constexpr uint8_t message_terms_kind = 3;
constexpr size_t message_terms_size = 48;
constexpr size_t message_terms_id_at = 32; // where the id lies in the encoded terms
// The terms of a message taken at taken_ms (Unix ms).
message_terms terms_of(const async_message &message, uint64_t taken_ms);
// Writes message_terms_size bytes.
void encode_terms(const message_terms &terms, unsigned char *out);
// Reads the terms at p; false when the n bytes there are too few or of another kind.
bool decode_terms(const unsigned char *p, size_t n, message_terms &terms);

// The record of a message, its deadline counted from now; nullptr when memory ran out
// (then the report sink's hold is released). Never throws.
async_record *make_record(const async_message &message, const record_parts &parts = record_parts());
void free_record(async_record *record);
// A record's memory (record_memory.cpp); nullptr when there is none.
void *record_memory(size_t size) noexcept;
void free_record_memory(void *memory) noexcept;
// Ends the thread that makes the records' next chunk of memory ready (module shutdown, after
// the workers).
void record_memory_shutdown() noexcept;
// The lock of the records' memory, held across a fork (lifecycle.cpp).
void record_memory_before_fork() noexcept;
void record_memory_after_fork_in_parent() noexcept;
void record_memory_after_fork_in_child() noexcept;
// Frees a record that will not end in this process (exit left it, the queue refused it): no
// report, no failure line.
void discard_record(async_record *record);
// Keeps the start of an answer that did not deliver the message, to explain its failure;
// drops the one of an earlier attempt.
void keep_answer(async_record &record, const answer_start &answer, long status);

// The record's retry state, made on first use; nullptr when memory ran out.
retry_state *ensure_state(async_record &record);
// An attempt of the record starts: counted, and its time noted where a spool needs it.
void begin_attempt(async_record &record);
unsigned attempts_of(const async_record &record);
// What an attempt came to: its status and result, and its words. False when a retry state
// was needed and memory ran out: the message cannot wait for another attempt.
bool note_attempt(async_record &record, const attempt_report &report, bool delivered);
long last_status_of(const async_record &record);
int last_code_of(const async_record &record);
// What the last attempt came to (a delivered message's "HTTP <status>" is put in `own`).
const char *reason_of(const async_record &record, char *own, size_t size);

// Appends text to the record's reason (cut where it does not fit).
void add_to_reason(async_record &record, const char *text);

// 0: no limit. A limit below libcurl's unit of 1 ms is 1 ms, as for mirvo.timeout: libcurl
// would read 0 as none at all.
long timeout_milliseconds(double seconds);
// The record's time limit, shortened to what is left of its deadline.
long attempt_timeout_milliseconds(const async_record &record);

double monotonic_seconds();
uint64_t wall_ms(); // Unix time
// The Unix ms at a monotonic time of now (read a moment ago), without a clock read of its own
// but once a second.
uint64_t wall_ms_at(double monotonic);
