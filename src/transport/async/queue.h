// The state of background delivery that every thread shares, all guarded by pool_mutex:
// the queue of new records, the heap of records waiting for their next attempt, the reach
// gates per fabric origin with the records they hold back, the counters, and the flags of
// the pool's lifecycle. Functions marked "held" expect pool_mutex to be held by the caller;
// no function here calls into libcurl.
//
// A taken record is in exactly one place: the queue, the waiting heap, a gate's held list,
// or a thread's transfer (counted in flight). It leaves them through end_record.
#pragma once

#include "transport/async/pool.h"
#include "transport/async/record.h"
#include "transport/retry.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>

// pthread primitives rather than std ones: the fork handlers run where no C++ exception may
// be thrown, and the condition variables wait on the monotonic clock.
extern pthread_mutex_t pool_mutex;
extern pthread_cond_t work_done;   // queue and transfers empty, or a thread ended
extern pthread_cond_t parked_cond; // a worker parked for a fork
extern pthread_cond_t resume_cond; // the fork is over
extern pthread_cond_t retry_wake;  // a thread per message waiting for its next attempt
extern bool conds_ready;
// (Re)creates the condition variables; false when one could not be made.
bool init_conds();
// A condition variable whose timed waits use the monotonic clock; false when it could not be made.
bool init_monotonic_cond(pthread_cond_t &cond);
// The monotonic time `seconds` from now, for the timed waits on these conditions.
timespec deadline_after(double seconds);

extern async_counters counters;
// Records already counted delivered or failed whose end_record has not yet run: flush waits
// for them too, so that what it reports is on disk.
extern size_t ending;
extern bool stopping; // shutdown has begun: nothing new is taken
// The shutdown bound ran out: every thread drops what it has and ends. Read by threads per
// message between libcurl calls, hence atomic; set under pool_mutex.
extern std::atomic<bool> giving_up;
// Messages the last shutdown left queued or in flight (the counters keep them as such).
extern bool left_at_shutdown;

// Held: appends a record to the queue and wakes a worker. With mirvo.async_order = topic a
// record whose URL has an earlier message alive waits behind it, outside the queue (counted
// as queued). False when there was no memory for that: the record was not taken. hint: the
// caller's memory of the URL's gate, or nullptr.
bool enqueue(async_record *record, gate_hint *hint = nullptr);
// Held: a record ended for good (delivered or failed); the next one to its URL may go.
void leave_lane(async_record *record);
// Held: room in the waiting heap for every message alive, so that pushing onto it never
// allocates on a worker.
bool reserve_waiting();
// Held: the record waits until record->due; true when it is now the first one due.
bool push_waiting(async_record *record);
// Held: takes up to `room` records whose attempt may start now, held ones first (they were
// ready before), then those whose pause is over, then new ones; each is counted in flight.
// Expired records go to `ended`.
size_t take_records(size_t room, double now, async_record **taken, async_record *&ended);
// Held: a closed gate's held records age without being taken; those past their deadline
// end (at most four walks a second).
void expire_held(double now, async_record *&ended);
// Held: milliseconds until there is something to start (a pause over, a probe allowed, held
// records to expire), at most `longest`.
int wait_milliseconds(double now, int longest);
// Held: nothing queued, waiting or held.
bool nothing_left();
// Held: the gate of a record (record->gate).
reach_gate &gate_of_record(const async_record &record);
// Held: a record ends; it goes to the `ended` list for end_records.
void add_ended(async_record *record, async_record *&ended);
// Held: wakes flush() and the fork when nothing is queued, in flight, waiting or ending.
void signal_if_idle();
// Held: messages that ended on a thread per message leave the in-flight count.
void note_finished(size_t delivered, size_t failed);
// Held: every record still queued, waiting or held, unlinked into one list (shutdown).
async_record *unlink_everything();
// Held, in a forked child: frees the parent's records and starts from zero.
void clear_in_child();

// The single place where a taken message ends, delivered or failed for good: its spool
// record is marked done, or copied to the failed messages with the reason of its last
// attempt. Runs without pool_mutex, after the counters were settled; the record is freed.
void end_record(async_record *record);
// With a spool, an attempt of the record starts (last_attempt_ms set): its record on disk
// learns how long the attempt may still reach the fabric, so that a process adopting it
// after this one died waits that long before sending it again. Without pool_mutex.
void mark_attempt(const async_record &record);
// The attempt is over (whatever came of it): nothing of it can reach the fabric any more.
void clear_attempt_mark(const async_record &record);
// Ends a list linked by next (made by add_ended), then counts them out of `ending` (it takes
// pool_mutex once).
void end_records(async_record *ended);

struct spool_adopted;
// Queues a record read back from the spool (this process's backlog, or a record of a process
// that is gone) with the terms of its call; false when it could not (no room).
bool take_adopted(void *context, const spool_adopted &adopted);
