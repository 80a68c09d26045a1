// Background delivery for sendAsync: a bounded process-wide queue and a fixed pool of worker
// threads (or, with mirvo.async_workers = 0, one detached thread per message), the
// counters behind Mirvo::asyncStats and the wait behind Mirvo::flush.
#pragma once

#include "transport/retry.h"

#include <cstddef>
#include <cstdint>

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
};

// Takes a copy of the message for delivery (written to the spool first when there is one),
// under the pool settings the process's first caller gave (mirvo_pool_settings_for_call must
// have run). False when it was not taken (queue full, no worker could be started, out of
// memory, shutting down, or the spool could not write it: then *spool_error is the errno);
// nothing is sent then, and the refusal is counted.
bool submit_async_message(const async_message &message, int *spool_error = nullptr) noexcept;

// Counts a sendAsync refused before it reached the queue (a header that cannot be sent).
void count_async_rejection() noexcept;

// waiting: taken, attempted and now between two attempts; retried: attempts after a
// message's first. queued + in_flight + waiting + delivered + failed is every message taken.
struct async_counters {
    uint64_t queued = 0, in_flight = 0, delivered = 0, failed = 0, rejected = 0;
    uint64_t waiting = 0, retried = 0;
};
async_counters async_stats() noexcept;

// Waits until no message of the process is queued, in flight or waiting, or until the timeout
// (seconds) has passed; true when nothing is left.
bool async_flush(double timeout_seconds) noexcept;
