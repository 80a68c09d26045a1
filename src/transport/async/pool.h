// Background delivery for sendAsync, as the rest of the module sees it: a bounded
// process-wide queue and a fixed pool of worker threads (or, with mirvo.async_workers = 0,
// one detached thread per message), the counters behind Mirvo::asyncStats and the wait
// behind Mirvo::flush. The units behind it, all in this folder:
//   record    the message record (also what the spool writes)
//   submit    a message's entry (sendAsync, adoption) against the bounds; counters, flush
//   queue     the queue, waiting heap, order lanes, counters: the state under pool_mutex
//   ending    a message's end: done mark or dead letter, report, failure line
//   gates     the reach gate of each fabric origin (under pool_mutex too)
//   workers   the pool's threads and their multi handles
//   detached  one thread per message
//   lifecycle start, fork, shutdown and giving up
#pragma once

#include "transport/async/record.h"

#include <cstddef>
#include <cstdint>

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
