// The entry of a message into background delivery: sendAsync's (submit_async_message), a
// spooled record's read back (take_adopted), and what the script asks of the pool as a whole
// (the counters, flush). Room is looked at here against the pool's bounds; the records then
// go to the queue (queue.cpp) under pool_mutex.
#include "transport/async/queue.h"
#include "transport/async/reports.h"
#include "transport/async/threads.h"
#include "module/settings.h"
#include "transport/spool.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// The retry policy of the process's last sendAsync, for adopted records.
retry_mode last_retry = retry_mode::all;
double last_deadline_seconds = 300;

} // namespace

namespace {

// The parts a new record needs: a spool's, an order lane's (the pool keeps order per topic;
// a thread per message has nothing to hold a message back in), a report sink's.
record_parts parts_for(bool spooled, report_sink *reports)
{
    record_parts parts;
    parts.spooled = spooled;
    parts.ordered = mirvo_pool_settings().async_order == 1 && mirvo_pool_settings().async_workers > 0;
    parts.reports = reports;
    return parts;
}

} // namespace

bool take_adopted(void *, const spool_adopted &adopted)
{
    async_message m;
    m.base = adopted.url;
    m.base_length = adopted.url_length;
    m.lines = adopted.lines;
    m.lines_length = adopted.lines_length;
    m.body = adopted.body;
    m.body_length = adopted.body_length;
    m.ssl_checks = adopted.ssl_checks;
    m.cafile = adopted.cafile;
    m.timeout_seconds = adopted.timeout_seconds;
    // The id of its call; a record of the earlier format had none and gets one now.
    static const unsigned char no_id[sizeof m.id.bytes] = {};
    if (memcmp(adopted.id, no_id, sizeof no_id) != 0) {
        memcpy(m.id.bytes, adopted.id, sizeof m.id.bytes);
    } else {
        m.id = new_message_id();
    }
    const auto limit = static_cast<uint64_t>(std::max(mirvo_pool_settings().async_queue_size, 1L));
    // Another process's records only while the queue is less than half full, counting what is
    // in flight: this process's own calls keep room, and a dead file of any size costs the
    // adopter no more memory (records, connections) than its queue's bound.
    const uint64_t bound = adopted.backlog ? limit : std::max<uint64_t>(limit / 2, 1);
    pthread_mutex_lock(&pool_mutex);
    const uint64_t held = counters.queued + counters.waiting + (adopted.backlog ? 0 : counters.in_flight);
    const bool room = held < bound;
    // A record of the earlier format carries no terms: this process's last call's apply.
    m.retry = adopted.has_terms ? adopted.retry : last_retry;
    m.deadline_seconds = !adopted.has_terms    ? last_deadline_seconds
                         : adopted.has_deadline ? std::max(adopted.deadline_seconds, 0.001)
                                                : 0;
    pthread_mutex_unlock(&pool_mutex);
    if (!room) {
        return false;
    }
    // A backlog message reports to the thread that queued it, another process's to the
    // thread whose callback adopts.
    report_sink *sink = adopted.backlog ? reports_sink_for_backlog(adopted.reporter) : reports_sink_for_adopted();
    async_record *record = make_record(m, parts_for(true, sink));
    if (!record) {
        return false;
    }
    record->spool_part()->ref = adopted.ref;
    // Its report's seconds count from its call, in the process that made it: a UUIDv7 begins
    // with the call's Unix milliseconds.
    uint64_t called_ms = 0;
    for (int i = 0; i < 6; ++i) {
        called_ms = called_ms << 8 | m.id.bytes[i];
    }
    const uint64_t now_ms = wall_ms();
    if (called_ms > 0 && called_ms <= now_ms) {
        const double deadline = record->deadline(); // from now, as its terms say
        record->called -= static_cast<double>(now_ms - called_ms) / 1000.0;
        record->set_deadline(deadline);
    }
    pthread_mutex_lock(&pool_mutex);
    if (!reserve_waiting() || !enqueue(record)) {
        pthread_mutex_unlock(&pool_mutex);
        discard_record(record); // stays pending on disk
        return false;
    }
    pthread_mutex_unlock(&pool_mutex);
    if (adopted.backlog) {
        reports_backlog_dropped(adopted.reporter); // the record holds the sink now
    }
    return true;
}

namespace {

// The record (nullptr: none could be made) goes to the queue or to a thread of its own, or
// is refused and counted. The pool's room is looked at under the lock: a message already on
// disk is queued all the same (another thread may have taken the room since it was looked
// at; the bound bends by at most the number of PHP threads).
bool hand_over(async_record *record, const async_message &message, bool pool, uint64_t limit)
{
    bool taken = false;
    pthread_mutex_lock(&pool_mutex);
    if (record && conds_ready && !stopping) {
        if (pool) {
            // Messages waiting for another attempt count against the bound like queued ones:
            // it is what bounds the memory a fabric in trouble can cost.
            taken = (counters.queued + counters.waiting < limit || record->spool().file) && reserve_waiting() &&
                    ensure_workers() && enqueue(record, message.gate);
        } else if (start_detached(record)) {
            ++detached_running;
            ++counters.in_flight;
            taken = true;
        }
    }
    if (!taken) {
        ++counters.rejected;
    } else {
        last_retry = message.retry;
        last_deadline_seconds = message.deadline_seconds;
    }
    pthread_mutex_unlock(&pool_mutex);
    if (!taken && record) {
        spool_done(record->spool()); // refused after all: it will never be sent
        discard_record(record);
    }
    return taken;
}

} // namespace

bool submit_async_message(const async_message &message, int *spool_error) noexcept
{
    const mirvo_settings &settings = mirvo_pool_settings();
    const bool pool = settings.async_workers > 0;
    const auto limit = static_cast<uint64_t>(std::max(settings.async_queue_size, 1L));
    if (!spool_enabled()) {
        // Nothing is written before the queue takes the message: the record is made first,
        // and room looked at and the record queued under one hold of the lock.
        return hand_over(make_record(message, parts_for(false, reports_sink_for_message())), message, pool, limit);
    }
    // Room is looked at before anything is written: a refused call leaves nothing on disk.
    // With a spool (and the pool, whose workers load it), a message beyond the memory queue
    // stays on disk only and is loaded as room frees.
    pthread_mutex_lock(&pool_mutex);
    const bool open = conds_ready && !stopping;
    // Messages waiting for another attempt count against the bound like queued ones: it is
    // what bounds the memory a fabric in trouble can cost.
    const bool room = open && (!pool || counters.queued + counters.waiting < limit);
    pthread_mutex_unlock(&pool_mutex);
    // The message's hold on this thread's sink: its record's, or, without room for one, ours
    // until the message stays on disk only (the hold goes with it) or is refused.
    report_sink *sink = open ? reports_sink_for_message() : nullptr;
    report_sink *held = room ? nullptr : sink;
    async_record *record = room ? make_record(message, parts_for(true, sink)) : nullptr;
    if (open && (record || (!room && pool))) {
        int error = 0;
        bool in_memory = record != nullptr;
        spool_ref ref;
        if (!spool_append(message, reports_number_of(sink), in_memory, ref, error)) {
            if (spool_error) {
                *spool_error = error;
            }
        } else if (!in_memory) {
            if (record) {
                free_record(record); // on disk only, behind the backlog; its hold goes with it
            }
            record = nullptr;
            reports_backlog_kept(sink);
            pthread_mutex_lock(&pool_mutex);
            ensure_workers();
            last_retry = message.retry;
            last_deadline_seconds = message.deadline_seconds;
            pthread_mutex_unlock(&pool_mutex);
            return true;
        } else {
            record->spool_part()->ref = ref;
        }
        if (!ref.file && record) {
            discard_record(record);
            record = nullptr;
        }
    }
    reports_message_dropped(held); // refused
    return hand_over(record, message, pool, limit);
}

void count_async_rejection() noexcept
{
    pthread_mutex_lock(&pool_mutex);
    ++counters.rejected;
    pthread_mutex_unlock(&pool_mutex);
}

async_counters async_stats() noexcept
{
    const size_t on_disk = spool_backlog(); // queued too, on disk only
    pthread_mutex_lock(&pool_mutex);
    async_counters now = counters;
    pthread_mutex_unlock(&pool_mutex);
    now.queued += on_disk;
    return now;
}

bool async_flush(double timeout_seconds) noexcept
{
    if (std::isnan(timeout_seconds)) {
        timeout_seconds = 0;
    }
    const timespec deadline = deadline_after(timeout_seconds);
    // Done only once the ended messages' done marks and dead letters are written, and what
    // this process keeps on disk only is delivered too.
    auto empty = [] {
        return counters.queued == 0 && counters.in_flight == 0 && counters.waiting == 0 && ending == 0 &&
               spool_backlog() == 0;
    };
    pthread_mutex_lock(&pool_mutex);
    while (!empty() && conds_ready) {
        if (pthread_cond_timedwait(&work_done, &pool_mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    const bool done = empty();
    pthread_mutex_unlock(&pool_mutex);
    return done;
}
