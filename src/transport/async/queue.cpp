// The queue and everything else under pool_mutex (queue.h), the entry of a message
// (submit_async_message) and its end (end_record). A message taken by sendAsync goes to the
// queue; a worker takes it for an attempt; an attempt that may be repeated puts it into the
// waiting heap until its pause is over; a gate that is closed holds it back until a probe
// reaches its origin again.
#include "transport/async/queue.h"
#include "transport/async/gates.h"
#include "transport/async/reports.h"
#include "transport/async/threads.h"
#include "module/settings.h"
#include "transport/spool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string_view>
#include <unordered_map>
#include <vector>

pthread_mutex_t pool_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_done;
pthread_cond_t parked_cond;
pthread_cond_t resume_cond;
pthread_cond_t retry_wake;
bool conds_ready = false;
async_counters counters;
size_t ending = 0;
bool stopping = false;
std::atomic<bool> giving_up{false};
bool left_at_shutdown = false;

namespace {

async_record *queue_head = nullptr;
async_record *queue_tail = nullptr;

// Messages between two attempts, a min-heap on (due, sequence).
std::vector<async_record *> waiting;
uint64_t next_sequence = 0;

bool due_later(const async_record *a, const async_record *b)
{
    // Only records with a retry state wait for another attempt.
    const retry_state &x = *a->state, &y = *b->state;
    return x.due > y.due || (x.due == y.due && x.sequence > y.sequence);
}


} // namespace

// Messages alive to one URL (mirvo.async_order = topic): the first is queued, waiting, held
// or in flight; the others wait here in call order until it has ended.
struct order_lane {
    char *url; // the map's key points here
    size_t alive = 0;
    async_record *blocked_head = nullptr, *blocked_tail = nullptr;
};

namespace {

std::unordered_map<std::string_view, order_lane> lanes;

// The retry policy of the process's last sendAsync, for adopted records.
retry_mode last_retry = retry_mode::all;
double last_deadline_seconds = 300;

async_record *pop_waiting()
{
    std::pop_heap(waiting.begin(), waiting.end(), due_later);
    async_record *record = waiting.back();
    waiting.pop_back();
    return record;
}

void append(async_record *&head, async_record *&tail, async_record *record)
{
    record->next = nullptr;
    (tail ? tail->next : head) = record;
    tail = record;
}

// A record that is not in flight leaves the counts it was in.
void leave_counts(const async_record &record)
{
    --(record.attempted ? counters.waiting : counters.queued);
}

void fail_expired(async_record *record, async_record *&ended)
{
    leave_counts(*record);
    leave_lane(record);
    if (!record->attempted) {
        add_to_reason(*record, "deadline passed before the first attempt");
    } else {
        add_to_reason(*record, "; deadline passed");
    }
    ++counters.failed;
    record->delivered = false;
    add_ended(record, ended);
}

// May the record's attempt start now? If not, its gate holds it.
bool admit(async_record *record, double now, async_record **taken, size_t &n)
{
    gate_entry &entry = gates[record->gate];
    // A message with a single attempt is not held back: it gets that attempt, as it always did.
    const bool single = record->retry_policy() == retry_mode::none;
    if (!single && !entry.gate.may_start(now)) {
        append(entry.held_head, entry.held_tail, record);
        return false;
    }
    record->probe = !single && entry.gate.started();
    leave_counts(*record);
    ++counters.in_flight;
    taken[n++] = record;
    return true;
}

void take_or_expire(async_record *record, double now, async_record **taken, size_t &n, async_record *&ended)
{
    if (record->deadline() <= now) {
        fail_expired(record, ended);
    } else {
        admit(record, now, taken, n);
    }
}

double next_expiry_sweep = 0;

} // namespace

bool init_monotonic_cond(pthread_cond_t &cond)
{
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) {
        return false;
    }
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    const bool done = pthread_cond_init(&cond, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return done;
}

timespec deadline_after(double seconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Beyond a year is "no limit" for every wait here.
    seconds = std::min(std::max(seconds, 0.0), 365.0 * 86400);
    const double whole = std::floor(seconds);
    deadline.tv_sec += static_cast<time_t>(whole);
    deadline.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

bool init_conds()
{
    return init_monotonic_cond(work_done) && init_monotonic_cond(parked_cond) && init_monotonic_cond(resume_cond) &&
           init_monotonic_cond(retry_wake);
}

bool enqueue(async_record *record, gate_hint *hint)
{
    unsigned gate = 0;
    // A record keeps its gate's index in 16 bits: past 65,536 origins alive at once a message
    // is refused.
    if (!(hint ? gate_of(record->url(), record->url_length, *hint, gate)
               : gate_of(record->url(), record->url_length, gate)) ||
        gate > UINT16_MAX) {
        return false;
    }
    record->gate = static_cast<uint16_t>(gate);
    ++gates[record->gate].alive; // until add_ended
    // Order per topic: a record made with room for its lane (parts_for).
    if (record->ordered) {
        const std::string_view url(record->url(), record->url_length);
        auto found = lanes.find(url);
        if (found == lanes.end()) {
            char *key = static_cast<char *>(malloc(url.size() + 1));
            if (!key) {
                --gates[record->gate].alive;
                return false;
            }
            memcpy(key, url.data(), url.size());
            key[url.size()] = '\0';
            try {
                found = lanes.try_emplace(std::string_view(key, url.size())).first;
            } catch (...) {
                free(key);
                --gates[record->gate].alive;
                return false;
            }
            found->second.url = key;
        }
        order_lane &lane = found->second;
        *record->lane_slot() = &lane;
        ++counters.queued;
        if (lane.alive++ > 0) {
            append(lane.blocked_head, lane.blocked_tail, record);
            return true;
        }
    } else {
        ++counters.queued;
    }
    append(queue_head, queue_tail, record);
    wake_one_worker();
    return true;
}

void leave_lane(async_record *record)
{
    order_lane *lane = record->lane();
    if (!lane) {
        return;
    }
    *record->lane_slot() = nullptr;
    if (--lane->alive == 0) {
        char *key = lane->url;
        lanes.erase(std::string_view(key, record->url_length)); // no allocation
        free(key);
        return;
    }
    // The next in call order; it was counted as queued since its call.
    async_record *next = lane->blocked_head;
    lane->blocked_head = next->next;
    if (!lane->blocked_head) {
        lane->blocked_tail = nullptr;
    }
    append(queue_head, queue_tail, next);
    wake_one_worker();
}

bool reserve_waiting()
{
    const size_t needed = counters.queued + counters.waiting + counters.in_flight + 1;
    if (waiting.capacity() >= needed) {
        return true;
    }
    try {
        waiting.reserve(std::max(needed, 2 * waiting.capacity()));
        return true;
    } catch (...) {
        return false;
    }
}

bool push_waiting(async_record *record)
{
    record->state->sequence = next_sequence++;
    waiting.push_back(record); // reserved at submit: cannot throw
    std::push_heap(waiting.begin(), waiting.end(), due_later);
    return waiting.front() == record;
}

size_t take_records(size_t room, double now, async_record **taken, async_record *&ended)
{
    size_t n = 0;
    for (size_t i = 0; i < gates.size() && n < room; ++i) {
        gate_entry &entry = gates[i];
        while (entry.held_head && n < room && entry.gate.may_start(now)) {
            async_record *record = entry.held_head;
            entry.held_head = record->next;
            if (!entry.held_head) {
                entry.held_tail = nullptr;
            }
            take_or_expire(record, now, taken, n, ended);
        }
    }
    while (!waiting.empty() && n < room && waiting.front()->state->due <= now) {
        take_or_expire(pop_waiting(), now, taken, n, ended);
    }
    while (queue_head && n < room) {
        async_record *record = queue_head;
        queue_head = record->next;
        if (!queue_head) {
            queue_tail = nullptr;
        }
        take_or_expire(record, now, taken, n, ended);
    }
    return n;
}

void expire_held(double now, async_record *&ended)
{
    if (now < next_expiry_sweep) {
        return;
    }
    next_expiry_sweep = now + 0.25;
    for (size_t i = 0; i < gates.size(); ++i) {
        gate_entry &entry = gates[i];
        async_record *kept_head = nullptr, *kept_tail = nullptr;
        for (async_record *record = entry.held_head, *next; record; record = next) {
            next = record->next;
            if (record->deadline() <= now) {
                fail_expired(record, ended);
            } else {
                append(kept_head, kept_tail, record);
            }
        }
        entry.held_head = kept_head;
        entry.held_tail = kept_tail;
    }
}

int wait_milliseconds(double now, int longest)
{
    double at = now + longest / 1000.0;
    if (!waiting.empty()) {
        at = std::min(at, waiting.front()->state->due);
    }
    for (size_t i = 0; i < gates.size(); ++i) {
        const gate_entry &entry = gates[i];
        if (entry.held_head) {
            at = std::min(at, entry.gate.probe_out() ? now + 0.25 : std::max(entry.gate.next_probe_at(), now));
            at = std::min(at, now + 0.25); // held records may expire
        }
    }
    const double ms = std::ceil((at - now) * 1000.0);
    return ms <= 0 ? 0 : ms >= longest ? longest : static_cast<int>(ms);
}

bool nothing_left()
{
    if (queue_head || !waiting.empty()) {
        return false;
    }
    for (size_t i = 0; i < gates.size(); ++i) {
        if (gates[i].held_head) {
            return false;
        }
    }
    return true;
}

reach_gate &gate_of_record(const async_record &record)
{
    return gates[record.gate].gate;
}

void add_ended(async_record *record, async_record *&ended)
{
    if (record->gate < gates.size() && gates[record->gate].alive > 0) {
        --gates[record->gate].alive;
    }
    record->next = ended;
    ended = record;
    ++ending;
}

void signal_if_idle()
{
    if (counters.in_flight == 0 && counters.queued == 0 && counters.waiting == 0 && ending == 0) {
        pthread_cond_broadcast(&work_done);
    }
}

void note_finished(size_t delivered, size_t failed)
{
    counters.delivered += delivered;
    counters.failed += failed;
    counters.in_flight -= delivered + failed;
    signal_if_idle();
}

async_record *unlink_everything()
{
    async_record *left = queue_head;
    queue_head = queue_tail = nullptr;
    for (async_record *record : waiting) {
        record->next = left;
        left = record;
    }
    waiting.clear();
    for (size_t i = 0; i < gates.size(); ++i) {
        if (gates[i].held_tail) {
            gates[i].held_tail->next = left;
            left = gates[i].held_head;
        }
        gates[i].held_head = gates[i].held_tail = nullptr;
    }
    for (auto &entry : lanes) {
        for (async_record *record = entry.second.blocked_head, *next; record; record = next) {
            next = record->next;
            record->next = left;
            left = record;
        }
        free(entry.second.url);
    }
    lanes.clear();
    return left;
}

void clear_in_child()
{
    async_record *left = unlink_everything();
    while (left) {
        async_record *next = left->next;
        free_record(left);
        left = next;
    }
    clear_gates();
    counters = async_counters();
    ending = 0;
}

namespace {

// The value of the record's Authorization line, which no log may show.
void authorization_value(const async_record &record, const char *&value, size_t &length)
{
    static const char name[] = "authorization:";
    for (const char *line = record.lines(), *end = line + record.lines_length; line < end;
         line += strlen(line) + 1) {
        if (strncasecmp(line, name, sizeof name - 1) == 0) {
            value = line + sizeof name - 1;
            while (*value == ' ' || *value == '\t') {
                ++value;
            }
            length = strlen(value);
            return;
        }
    }
}

} // namespace

void end_record(async_record *record)
{
    message_outcome outcome;
    char id_text[message_id_text_length + 1];
    format_message_id(record->id, id_text);
    char own_reason[32];
    const char *reason = reason_of(*record, own_reason, sizeof own_reason);
    outcome.id = id_text;
    outcome.url = record->url();
    outcome.url_length = record->url_length;
    outcome.status = last_status_of(*record);
    outcome.curl_code = last_code_of(*record);
    outcome.attempts = attempts_of(*record);
    outcome.seconds = monotonic_seconds() - record->called;
    outcome.delivered = record->delivered;
    outcome.reason = reason;
    if (record->state) {
        outcome.answer = record->state->answer;
        outcome.answer_length = record->state->answer_length;
    }
    if (!record->delivered) {
        authorization_value(*record, outcome.token, outcome.token_length);
    }
    if (const spooled_part *part = record->spool_part(); part && part->ref.file) {
        if (record->delivered) {
            spool_done(part->ref);
        } else {
            spool_failure failure;
            failure.status = outcome.status;
            failure.curl_code = outcome.curl_code;
            // The failed-messages tool puts "error <code>: " before libcurl's words itself.
            const char *prefix = "curl error ";
            const char *words = strstr(reason, ": ");
            failure.error = strncmp(reason, prefix, strlen(prefix)) == 0 && words ? words + 2 : reason;
            // An answer's start goes with it, as its log line gives it.
            char described[failure_text_size];
            if (outcome.answer_length > 0) {
                describe_failure(outcome, described, sizeof described);
                failure.error = described;
            }
            failure.attempts = outcome.attempts;
            failure.first_attempt_ms = part->first_attempt_ms;
            failure.last_attempt_ms = part->last_attempt_ms;
            spool_dead_letter(part->ref, failure);
        }
    }
    reports_message_ended(record->reports(), outcome);
    free_record(record);
}

void mark_attempt(const async_record &record)
{
    const spooled_part *part = record.spool_part();
    if (part && part->ref.file) {
        constexpr long unlimited_ms = 300000; // an attempt without a time limit: as long as a default deadline
        const long limit = attempt_timeout_milliseconds(record);
        spool_attempt(part->ref, part->last_attempt_ms + static_cast<uint64_t>(limit > 0 ? limit : unlimited_ms));
    }
}

void clear_attempt_mark(const async_record &record)
{
    const spooled_part *part = record.spool_part();
    if (part && part->ref.file) {
        spool_attempt(part->ref, 0);
    }
}

void end_records(async_record *ended)
{
    if (!ended) {
        return;
    }
    size_t n = 0;
    while (ended) {
        async_record *next = ended->next;
        end_record(ended);
        ended = next;
        ++n;
    }
    pthread_mutex_lock(&pool_mutex);
    ending -= n;
    signal_if_idle();
    pthread_mutex_unlock(&pool_mutex);
}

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
    // Another process's records only while the queue is less than half full: this process's
    // own calls keep room.
    const uint64_t bound = adopted.backlog ? limit : std::max<uint64_t>(limit / 2, 1);
    pthread_mutex_lock(&pool_mutex);
    const bool room = counters.queued + counters.waiting < bound;
    // A record of the earlier format carries no terms: this process's last call's apply.
    m.retry = adopted.has_terms ? adopted.retry : last_retry;
    m.deadline_seconds = !adopted.has_terms    ? last_deadline_seconds
                         : adopted.has_deadline ? std::max(adopted.deadline_seconds, 0.001)
                                                : 0;
    pthread_mutex_unlock(&pool_mutex);
    if (!room) {
        return false;
    }
    async_record *record = make_record(m, parts_for(true, reports_sink_for_adopted()));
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
    return true;
}

namespace {

// Without a spool nothing is written before the queue takes the message: the record is made
// first, and room looked at and the record queued under one hold of the lock.
bool submit_in_memory(const async_message &message, bool pool, uint64_t limit)
{
    async_record *record = make_record(message, parts_for(false, reports_sink_for_message()));
    bool taken = false;
    pthread_mutex_lock(&pool_mutex);
    if (record && conds_ready && !stopping) {
        if (pool) {
            // Messages waiting for another attempt count against the bound like queued ones:
            // it is what bounds the memory a fabric in trouble can cost.
            taken = counters.queued + counters.waiting < limit && reserve_waiting() && ensure_workers() &&
                    enqueue(record, message.gate);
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
    const bool spooling = spool_enabled();
    if (!spooling) {
        return submit_in_memory(message, pool, limit);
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
    async_record *record = room ? make_record(message, parts_for(true, reports_sink_for_message())) : nullptr;
    bool taken = false;
    if (open && spooling && (record || (!room && pool))) {
        int error = 0;
        bool in_memory = record != nullptr;
        spool_ref ref;
        if (!spool_append(message, in_memory, ref, error)) {
            if (spool_error) {
                *spool_error = error;
            }
        } else if (!in_memory) {
            if (record) {
                discard_record(record); // on disk only, behind the backlog
            }
            record = nullptr;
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
    pthread_mutex_lock(&pool_mutex);
    if (record && conds_ready && !stopping) {
        if (pool) {
            // Another thread may have taken the room since: a message already on disk is
            // queued all the same (the bound bends by at most the number of PHP threads).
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
