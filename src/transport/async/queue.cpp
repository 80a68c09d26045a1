// The queue and everything else under pool_mutex (queue.h): the queue of new records, the
// waiting heap, the order lanes, the counters and the condition variables. A message taken
// by sendAsync (submit.cpp) goes to the queue; a worker takes it for an attempt; an attempt
// that may be repeated puts it into the waiting heap until its pause is over; a gate that is
// closed holds it back until a probe reaches its origin again; at its end it leaves through
// end_record (ending.cpp).
#include "transport/async/queue.h"
#include "transport/async/gates.h"
#include "transport/async/threads.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

// Adaptive: a call that finds a worker in its short hold spins for it instead of sleeping,
// which on a VM cost up to milliseconds to wake from (seen in the first 100 calls of bursts).
pthread_mutex_t pool_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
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
