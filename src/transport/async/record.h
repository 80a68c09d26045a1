// The message record of background delivery: what a sendAsync call hands over (a view into
// the caller's memory) and the one heap block the pool keeps for it until it ends. Below the
// queue and the spool: both include this header, neither includes the other's.
//
// A record belongs to exactly one owner at a time: the call that made it, then the queue
// (under pool_mutex, see queue.h), then the thread that takes it for an attempt. Nothing in
// it is shared between threads while it is in flight, so it needs no lock of its own.
#pragma once

#include "transport/retry.h"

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
// The lowercase canonical form ("0190d7e4-5a1b-7c3d-8e9f-0a1b2c3d4e5f") and a NUL.
void format_message_id(const message_id &id, char *text);
// Called in a forked child: no id the parent made can come again.
void message_ids_after_fork() noexcept;
struct report_sink;
struct answer_start;
struct order_lane;
// A caller's memory of the reach gate its URL had (a client's, between calls), checked and
// updated under the pool's lock; serial 0: none yet.
struct gate_hint {
    unsigned index = 0;
    uint64_t serial = 0;
};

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

// One message: URL, header lines, body and the caller's CA path in a single block, so that
// taking a message costs the caller one allocation and one copy.
struct async_record {
    async_record *next;
    spool_ref spool; // where it is written, with a spool
    long ssl_checks;
    long timeout_ms; // of each attempt; 0: no limit
    retry_mode retry;
    double deadline; // monotonic seconds; no attempt starts after it
    double due;      // while waiting: when the next attempt may start
    uint64_t sequence; // order of equal due times
    uint64_t first_attempt_ms, last_attempt_ms; // Unix ms, 0 before the first
    long last_status;  // of the last attempt, 0 when no answer came
    int last_code;     // libcurl's result of the last attempt
    unsigned attempts;
    unsigned gate;     // index in the queue's gates
    bool probe;        // the attempt under way is its gate's probe
    bool delivered;    // once ended
    char reason[96];   // what the last attempt came to
    message_id id;
    char *answer;      // the start of the last answer's body when it was no 2xx (malloc), or nullptr
    size_t answer_length;
    report_sink *reports; // where its report goes; nullptr: nobody asked for one
    double called;        // monotonic seconds of the call (for an adopted one: from its id's time)
    order_lane *lane;     // with mirvo.async_order = topic: the messages to its URL, in call order
    size_t url_length, lines_length, body_length, cafile_length;
    char bytes[1]; // url and a NUL, lines (each ending in NUL), body, CA path and a NUL

    const char *url() const { return bytes; }
    const char *lines() const { return bytes + url_length + 1; }
    const char *body() const { return lines() + lines_length; }
    const char *cafile() const { return cafile_length ? body() + body_length : nullptr; }
};

// The terms a message's call decided, as the spool keeps them beside its URL, header lines
// and body, so that whoever delivers it later (another process adopting it, the
// failed-messages tool) does so on those terms. Encoded little-endian, 36 bytes and the CA
// path:
//   u8[16] id, u8 retry mode (0 none, 1 safe, 2 all), u8 flags (bit 0: has a deadline),
//   u16 0, u32 time limit of each attempt in ms (0: none), u64 deadline (Unix ms),
//   u32 CA path length (0: libcurl's store), CA path (no NUL)
struct message_terms {
    message_id id = {};
    retry_mode retry = retry_mode::none;
    bool has_deadline = false;
    uint32_t timeout_ms = 0;
    uint64_t deadline_unix_ms = 0;
    const char *cafile = nullptr; // a view; nullptr: libcurl's store
    size_t cafile_length = 0;
};
constexpr size_t message_terms_fixed_size = 16 + 1 + 1 + 2 + 4 + 8 + 4;
// The terms of a message taken now (now: Unix ms).
message_terms terms_of(const async_message &message, uint64_t now_unix_ms);
size_t encoded_terms_size(const message_terms &terms);
// Writes encoded_terms_size(terms) bytes.
void encode_terms(const message_terms &terms, unsigned char *out);
// Reads terms from the n bytes at p (the CA path stays a view into them); false when they
// are too short or malformed. used: the bytes they took.
bool decode_terms(const unsigned char *p, size_t n, message_terms &terms, size_t &used);
// Puts decoded terms into a message to be taken again: the same id, retry mode and time
// limit, and the deadline the first call set (one already passed ends the message at once).
// The CA path is not NUL-terminated in the terms: the caller sets message.cafile to a copy.
void apply_terms(const message_terms &terms, uint64_t now_unix_ms, async_message &message);

// The record of a message, its deadline counted from now; nullptr when memory ran out.
// Never throws.
async_record *make_record(const async_message &message);
void free_record(async_record *record);
// Frees a record that will not end in this process (exit left it, the queue refused it): no
// report, no failure line.
void discard_record(async_record *record);
// Keeps the start of an answer that did not deliver the message, to explain its failure;
// drops the one of an earlier attempt.
void keep_answer(async_record &record, const answer_start &answer, long status);

// Appends text to the record's reason (cut where it does not fit).
void add_to_reason(async_record &record, const char *text);

// 0: no limit. A limit below libcurl's unit of 1 ms is 1 ms, as for mirvo.timeout: libcurl
// would read 0 as none at all.
long timeout_milliseconds(double seconds);
// The record's time limit, shortened to what is left of its deadline.
long attempt_timeout_milliseconds(const async_record &record);

double monotonic_seconds();
uint64_t wall_ms(); // Unix time
