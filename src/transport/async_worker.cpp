// Background delivery of sendAsync. A call copies its message into one heap record and
// appends it to a bounded process-wide queue; a fixed pool of worker threads, started on the
// first message, each drive a curl_multi handle with several transfers in flight, and the
// handle's connection cache keeps their connections to the fabric alive. Workers own the
// records they take and touch nothing of PHP. With mirvo.async_workers = 0 every message
// gets a detached thread of its own instead.
//
// A message whose attempt did not reach the fabric, or that the fabric refused for now, is
// attempted again after a pause (retry.h decides which and when) until its deadline; while
// it waits it holds no transfer. Each fabric origin has a reach gate: once attempts there
// stop reaching it, its messages are held back and one probe at a time goes out.
//
// One mutex guards the queue, the waiting messages, the gates, the counters and the pool's
// membership; workers take it only to exchange records and counts, never around a libcurl
// call.
//
// Process exit waits for the queue within mirvo.shutdown_timeout. When the bound runs out,
// every thread is told to give up: a pool worker drops its transfers at the top of its loop
// and ends (shutdown joins it), a thread per message aborts its transfer. Shutdown returns
// only once no thread of the module is inside libcurl or OpenSSL any more, so the exit
// handlers that follow (OpenSSL's clean-up, the destructors of the settings) free nothing
// under them. What was still queued or in flight stays counted as such.
#include "transport/async_worker.h"
#include "transport/async/reports.h"
#include "transport/retry.h"
#include "transport/spool.h"
#include "transport/transfer.h"

extern "C" {
#include "ext/standard/info.h"
}

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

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
    unsigned gate;     // index in gates
    bool probe;        // the attempt under way is its gate's probe
    bool delivered;    // once ended
    char reason[96];   // what the last attempt came to
    char *answer;      // the start of the last answer's body when it was no 2xx (malloc), or nullptr
    size_t answer_length;
    report_sink *reports; // where its report goes, nullptr: nobody asked for one
    double called;        // monotonic seconds of the call (of the adoption, for an adopted one)
    size_t url_length, lines_length, body_length, cafile_length;
    char bytes[1]; // url and a NUL, lines (each ending in NUL), body, CA path and a NUL

    const char *url() const { return bytes; }
    const char *lines() const { return bytes + url_length + 1; }
    const char *body() const { return lines() + lines_length; }
    const char *cafile() const { return cafile_length ? body() + body_length : nullptr; }
};

void free_record(async_record *record)
{
    free(record->answer);
    free(record);
}

// A record that will not end in this process: no report, no failure line.
void discard_record(async_record *record)
{
    reports_message_dropped(record->reports);
    free_record(record);
}

// Keeps the start of an answer that did not deliver the message, to explain its failure.
void keep_answer(async_record *record, const answer_start &answer, long status)
{
    free(record->answer);
    record->answer = nullptr;
    record->answer_length = 0;
    if ((status >= 200 && status < 300) || answer.length == 0) {
        return;
    }
    if ((record->answer = static_cast<char *>(malloc(answer.length)))) {
        memcpy(record->answer, answer.bytes, answer.length);
        record->answer_length = answer.length;
    }
}

// Transfers one worker keeps in flight. Over HTTP/1.1 each needs a connection of its own:
// 16 at first, up to 64 while the queue is deep (a fabric far away or slow then still gets
// enough in flight, and a process never opens more than 2 × 64 connections). Over HTTP/2
// they are streams on the worker's one connection: up to 128.
constexpr size_t base_transfers = 16;
constexpr size_t http1_transfers = 64;
constexpr size_t multiplexed_transfers = 128;
constexpr size_t transfers_per_worker = multiplexed_transfers; // slots
// Connections one worker keeps, busy and idle.
constexpr size_t max_connections = 2 * http1_transfers;

// With a spool, what exit leaves undelivered is kept on disk for the next process, so exit
// waits only this long (or mirvo.shutdown_timeout if shorter): enough for the answers of a
// healthy fabric to the transfers in flight, short enough that a recycled PHP-FPM child
// gives its slot back at once however slow the fabric is.
constexpr double spool_exit_wait_seconds = 0.1;

// Longest wait of a fork for the workers to reach a point outside libcurl (pool), or for
// every transfer in flight (one thread per message, which has no such point).
constexpr time_t fork_wait_seconds = 10;

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t pool_stack_size = 1024 * 1024; // instrumented frames are several times larger
constexpr size_t detached_stack_size = 512 * 1024;
#else
// libcurl's and OpenSSL's frames only; a detached thread's single transfer was measured at
// 16 KiB at most. Small stacks come from glibc's cache of freed stacks rather than new
// mappings, which matters when a burst starts thousands of detached threads.
constexpr size_t pool_stack_size = 256 * 1024;
constexpr size_t detached_stack_size = 64 * 1024;
#endif

// OpenSSL keeps per-thread state that it frees only when the thread has ended. A thread
// counts itself out before that, so a process that exits right after the shutdown wait
// could still find the state of a thread that is ending; freeing it first closes the gap.
// Looked up at run time: libcurl may be built on another TLS library.
using thread_stop_function = void (*)();
thread_stop_function tls_thread_stop = nullptr;

struct transfer_slot {
    curl_easy_ptr handle; // kept from one transfer to the next
    async_record *record = nullptr;
    mirvo_request request;
    answer_start answer;
};

// An attempt that came to an end on a worker, settled at the top of its next round.
struct finished_attempt {
    async_record *record;
    attempt_report report;
};

struct pool_worker {
    CURLM *multi = nullptr;
    uint64_t random_state = 0;
    finished_attempt finished[transfers_per_worker];
    size_t finished_count = 0;
    pthread_t thread;
    pool_worker *next_abandoned = nullptr;
    bool polling = false; // in (or about to enter) curl_multi_poll with room for more
    bool exiting = false; // past its last use of the lock-protected pool; multi going away
    bool ended = false;   // past its last libcurl call: shutdown may join it
    size_t busy = 0;
    bool multiplexing = false; // the last answer came over HTTP/2
    transfer_slot slots[transfers_per_worker];
    size_t free_slots[transfers_per_worker];
    size_t free_count = transfers_per_worker;
    // The sockets its connections use, so that a forked child can close its copies
    // without touching their TLS state. Only the worker changes them, never while parked.
    int sockets[max_connections];
    size_t socket_count = 0;
    int wakeup[2] = {-1, -1}; // the multi handle's wake-up pair, when it could be found
};

// pthread primitives rather than std ones: the fork handlers run where no C++ exception may
// be thrown, and the condition variables wait on the monotonic clock.
pthread_mutex_t pool_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_done;   // queue and transfers empty, or a thread ended
pthread_cond_t parked_cond; // a worker parked for a fork
pthread_cond_t resume_cond; // the fork is over
bool conds_ready = false;

async_record *queue_head = nullptr;
async_record *queue_tail = nullptr;
async_counters counters;

// Messages between two attempts, a min-heap on (due, sequence).
std::vector<async_record *> waiting;
uint64_t next_sequence = 0;

bool due_later(const async_record *a, const async_record *b)
{
    return a->due > b->due || (a->due == b->due && a->sequence > b->sequence);
}

// Reachability per fabric origin (scheme, host and port), with the messages it holds back
// while closed, in the order they became ready. Origins beyond the table share its last
// entry; a process talks to one or two fabrics.
struct gate_entry {
    char origin[128];
    size_t origin_length = 0;
    reach_gate gate;
    async_record *held_head = nullptr, *held_tail = nullptr;
};
constexpr unsigned max_gates = 16;
gate_entry gates[max_gates];
unsigned gate_count = 0;

// One thread per message, while it may be woken: its own multi handle.
struct detached_transfer {
    CURLM *multi = nullptr;
    detached_transfer *previous = nullptr, *next = nullptr;
};

std::vector<pool_worker *> workers; // started pool workers, until shutdown joins them
size_t workers_ended = 0;
size_t parked = 0;
unsigned pause_requests = 0;
bool stopping = false;
// The shutdown bound ran out: every thread drops what it has and ends. Read by threads per
// message between libcurl calls, hence atomic; set under pool_mutex.
std::atomic<bool> giving_up{false};
// Messages the last shutdown left queued or in flight (the counters keep them as such).
bool left_at_shutdown = false;
size_t detached_running = 0;
size_t detached_waiting = 0; // of those, between two attempts
pthread_cond_t retry_wake;   // a thread per message waiting for its next attempt
detached_transfer *detached_list = nullptr;
// Workers a forked child inherited as memory only; kept reachable, never used.
pool_worker *abandoned = nullptr;

bool init_cond(pthread_cond_t &cond)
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

// With pool_mutex held.
void note_finished(size_t delivered, size_t failed)
{
    counters.delivered += delivered;
    counters.failed += failed;
    counters.in_flight -= delivered + failed;
    if (counters.in_flight == 0 && counters.queued == 0 && counters.waiting == 0) {
        pthread_cond_broadcast(&work_done);
    }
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

// With pool_mutex held: the gate of the URL's origin (the text before its path).
unsigned gate_of(const char *url, size_t url_length)
{
    const char *scheme_end = static_cast<const char *>(memmem(url, url_length, "://", 3));
    const char *host = scheme_end ? scheme_end + 3 : url;
    const char *path = static_cast<const char *>(memchr(host, '/', url_length - static_cast<size_t>(host - url)));
    const size_t length = path ? static_cast<size_t>(path - url) : url_length;
    for (unsigned i = 0; i < gate_count; ++i) {
        if (gates[i].origin_length == length && memcmp(gates[i].origin, url, length) == 0) {
            return i;
        }
    }
    if (gate_count == max_gates || length > sizeof gates[0].origin) {
        return max_gates - 1;
    }
    gate_entry &entry = gates[gate_count];
    memcpy(entry.origin, url, length);
    entry.origin_length = length;
    return gate_count++;
}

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

// The single place where a taken message ends, delivered or failed for good: its spool
// record is marked done, or copied to the failed messages with the reason of its last
// attempt. Runs on a worker without pool_mutex, after the counters were settled; the record
// is freed here.
void end_record(async_record *record)
{
    if (record->spool.file) {
        if (record->delivered) {
            spool_done(record->spool);
        } else {
            spool_failure failure;
            failure.status = record->last_status;
            failure.curl_code = record->last_code;
            // The failed-messages tool puts "error <code>: " before libcurl's words itself.
            const char *prefix = "curl error ";
            const char *words = strstr(record->reason, ": ");
            failure.error = strncmp(record->reason, prefix, strlen(prefix)) == 0 && words ? words + 2 : record->reason;
            failure.attempts = record->attempts;
            failure.first_attempt_ms = record->first_attempt_ms;
            failure.last_attempt_ms = record->last_attempt_ms;
            spool_dead_letter(record->spool, failure);
        }
    }
    message_outcome outcome;
    outcome.url = record->url();
    outcome.url_length = record->url_length;
    outcome.status = record->last_status;
    outcome.curl_code = record->last_code;
    outcome.attempts = record->attempts;
    outcome.seconds = monotonic_seconds() - record->called;
    outcome.delivered = record->delivered;
    outcome.reason = record->reason;
    outcome.answer = record->answer;
    outcome.answer_length = record->answer_length;
    if (!record->delivered) {
        authorization_value(*record, outcome.token, outcome.token_length);
    }
    reports_message_ended(record->reports, outcome);
    free_record(record);
}

// With pool_mutex held: room in `waiting` for every message alive, so that pushing onto it
// never allocates on a worker.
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

// 0: no limit. A limit below libcurl's unit of 1 ms is 1 ms, as for mirvo.timeout: libcurl
// would read 0 as none at all.
long timeout_milliseconds(double seconds)
{
    if (!(seconds > 0)) {
        return 0;
    }
    const double ms = seconds * 1000.0;
    return ms < 1 ? 1 : static_cast<long>(std::min(ms, 2147483647.0));
}

// The record's time limit, shortened to what is left of its deadline.
long attempt_timeout_milliseconds(const async_record &record)
{
    if (!std::isfinite(record.deadline)) {
        return record.timeout_ms;
    }
    const double left = std::max((record.deadline - monotonic_seconds()) * 1000.0, 1.0);
    return record.timeout_ms ? std::min(record.timeout_ms, timeout_milliseconds(left / 1000.0)) :
                               timeout_milliseconds(left / 1000.0);
}

// Sockets close on exec: a program started by proc_open() or exec() must not keep the
// fabric's connections open.
curl_socket_t open_socket(void *data, curlsocktype, curl_sockaddr *address)
{
    const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    auto *w = static_cast<pool_worker *>(data);
    // Beyond the bound (libcurl closes the oldest first), a forked child keeps its copy.
    if (fd >= 0 && w && w->socket_count < max_connections) {
        w->sockets[w->socket_count++] = fd;
    }
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int close_socket(void *data, curl_socket_t fd)
{
    if (auto *w = static_cast<pool_worker *>(data)) {
        for (size_t i = 0; i < w->socket_count; ++i) {
            if (w->sockets[i] == fd) {
                w->sockets[i] = w->sockets[--w->socket_count];
                break;
            }
        }
    }
    return close(fd);
}

// Sets up a handle for the record's POST; false when something could not be allocated.
// Nothing here may throw: with memory exhausted, a thread's first exception needs memory of
// its own for the C++ runtime's per-thread state, and glibc ends the process when there is
// none. So the URL is handed to libcurl from the record, not through a std::string.
bool prepare(CURL *handle, mirvo_request &request, const async_record &record, pool_worker *owner,
             answer_start &answer)
{
    request.header_list.reset();
    if (!append_lines(request.header_list, record.lines(), record.lines_length)) {
        return false;
    }
    request.body = record.body();
    request.body_length = record.body_length;
    request.ssl_checks = record.ssl_checks;
    request.cafile = record.cafile();
    configure_post(handle, request);
    // libcurl reads the URL up to its first NUL, which would post to a shorter topic; left
    // empty, the transfer fails like any malformed one.
    if (strlen(record.url()) == record.url_length &&
        curl_easy_setopt(handle, CURLOPT_URL, record.url()) != CURLE_OK) {
        return false;
    }
    // Nobody reads an asynchronous answer, and it must not reach the script's output; only
    // its start is kept, to explain a failure.
    answer.length = 0;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep_answer_start);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    if (mirvo_pool_settings().async_http2 && owner) {
        // Offered through ALPN; a fabric that only speaks HTTP/1.1 gets the same bytes as
        // before. A new transfer waits for a connection that is being set up rather than
        // opening one more, so that it can join it once it turns out to multiplex.
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    }
    if (const long ms = attempt_timeout_milliseconds(record)) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, ms);
    }
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, owner);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, owner);
    return true;
}

// With pool_mutex held.
void push_waiting(async_record *record)
{
    record->sequence = next_sequence++;
    waiting.push_back(record); // reserved at submit: cannot throw
    std::push_heap(waiting.begin(), waiting.end(), due_later);
}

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

// With pool_mutex held: a record that is not in flight leaves the counts it was in.
void leave_counts(const async_record &record)
{
    --(record.attempts > 0 ? counters.waiting : counters.queued);
}

void fail_expired(async_record *record, async_record *&ended)
{
    leave_counts(*record);
    if (record->attempts == 0) {
        snprintf(record->reason, sizeof record->reason, "deadline passed before the first attempt");
    } else {
        const size_t n = strlen(record->reason);
        snprintf(record->reason + n, sizeof record->reason - n, "; deadline passed");
    }
    ++counters.failed;
    record->delivered = false;
    record->next = ended;
    ended = record;
}

// With pool_mutex held: the outcome of one attempt decides the message's next step. Ended
// messages go to `ended`, to be finished once the lock is released.
void settle(pool_worker &w, const finished_attempt &done, double now, async_record *&ended, bool &woke)
{
    async_record *record = done.record;
    const attempt_kind kind = classify_attempt(done.report);
    describe_attempt(done.report, record->reason, sizeof record->reason);
    record->last_status = done.report.status;
    record->last_code = static_cast<int>(done.report.result);
    reach_gate &gate = gates[record->gate].gate;
    const mirvo_settings &pool = mirvo_pool_settings();
    const double first = pool.async_backoff, cap = std::max(pool.async_backoff_max, pool.async_backoff);
    if (kind == attempt_kind::final && done.report.status == 0) {
        gate.cancel(record->probe); // this machine's fault: says nothing of the fabric
    } else {
        gate.finished(record->probe, kind != attempt_kind::unreached, now, first, cap, w.random_state);
    }
    record->probe = false;
    --counters.in_flight;
    if (retry_allowed(kind, record->retry)) {
        const double at = next_attempt_at(done.report, record->attempts, now, record->deadline, first, cap,
                                          w.random_state);
        if (at >= 0) {
            record->due = at;
            ++counters.waiting;
            push_waiting(record);
            if (waiting.front() == record && !woke) {
                woke = true; // a worker asleep for longer must see the new first due time
                for (pool_worker *other : workers) {
                    if (other != &w && other->polling) {
                        other->polling = false;
                        curl_multi_wakeup(other->multi);
                        break;
                    }
                }
            }
            return;
        }
        const size_t n = strlen(record->reason);
        snprintf(record->reason + n, sizeof record->reason - n, "; no attempt left before the deadline");
    }
    record->delivered = kind == attempt_kind::delivered;
    ++(record->delivered ? counters.delivered : counters.failed);
    record->next = ended;
    ended = record;
}

// With pool_mutex held: may the record's attempt start now? If not, its gate holds it.
bool admit(async_record *record, double now, async_record **taken, size_t &n)
{
    gate_entry &entry = gates[record->gate];
    // A message with a single attempt is not held back: it gets that attempt, as it always did.
    const bool single = record->retry == retry_mode::none;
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

// With pool_mutex held: takes up to `room` records whose attempt may start now, held ones
// first (they were ready before), then those whose pause is over, then new ones. Expired
// records go to `ended`.
size_t take_records(size_t room, double now, async_record **taken, async_record *&ended)
{
    size_t n = 0;
    for (unsigned i = 0; i < gate_count && n < room; ++i) {
        gate_entry &entry = gates[i];
        while (entry.held_head && n < room && entry.gate.may_start(now)) {
            async_record *record = entry.held_head;
            entry.held_head = record->next;
            if (!entry.held_head) {
                entry.held_tail = nullptr;
            }
            if (record->deadline <= now) {
                fail_expired(record, ended);
            } else {
                admit(record, now, taken, n);
            }
        }
    }
    while (!waiting.empty() && n < room && waiting.front()->due <= now) {
        async_record *record = pop_waiting();
        if (record->deadline <= now) {
            fail_expired(record, ended);
        } else {
            admit(record, now, taken, n);
        }
    }
    while (queue_head && n < room) {
        async_record *record = queue_head;
        queue_head = record->next;
        if (!queue_head) {
            queue_tail = nullptr;
        }
        if (record->deadline <= now) {
            fail_expired(record, ended);
        } else {
            admit(record, now, taken, n);
        }
    }
    return n;
}

// With pool_mutex held: a closed gate's held records age without being taken; those past
// their deadline end. A walk over all of them, so at most four times a second.
double next_expiry_sweep = 0;
void expire_held(double now, async_record *&ended)
{
    if (now < next_expiry_sweep) {
        return;
    }
    next_expiry_sweep = now + 0.25;
    for (unsigned i = 0; i < gate_count; ++i) {
        gate_entry &entry = gates[i];
        async_record *kept_head = nullptr, *kept_tail = nullptr;
        for (async_record *record = entry.held_head, *next; record; record = next) {
            next = record->next;
            if (record->deadline <= now) {
                fail_expired(record, ended);
            } else {
                append(kept_head, kept_tail, record);
            }
        }
        entry.held_head = kept_head;
        entry.held_tail = kept_tail;
    }
}

// With pool_mutex held: milliseconds until this worker has something to start (a pause
// over, a probe allowed, held records to expire), at most `longest`.
int wait_milliseconds(double now, int longest)
{
    double at = now + longest / 1000.0;
    if (!waiting.empty()) {
        at = std::min(at, waiting.front()->due);
    }
    for (unsigned i = 0; i < gate_count; ++i) {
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
    for (unsigned i = 0; i < gate_count; ++i) {
        if (gates[i].held_head) {
            return false;
        }
    }
    return true;
}

void end_records(async_record *ended)
{
    while (ended) {
        async_record *next = ended->next;
        end_record(ended);
        ended = next;
    }
}

void start_transfer(pool_worker &w, async_record *record)
{
    const size_t index = w.free_slots[--w.free_count];
    transfer_slot &slot = w.slots[index];
    bool started = false;
    if (slot.handle) {
        curl_easy_reset(slot.handle.get());
    } else {
        slot.handle.reset(curl_easy_init());
    }
    record->last_attempt_ms = wall_ms();
    if (record->attempts == 0) {
        record->first_attempt_ms = record->last_attempt_ms;
    }
    ++record->attempts;
    if (slot.handle && prepare(slot.handle.get(), slot.request, *record, &w, slot.answer)) {
        curl_easy_setopt(slot.handle.get(), CURLOPT_PRIVATE, &slot);
        started = curl_multi_add_handle(w.multi, slot.handle.get()) == CURLM_OK;
    }
    if (!started) {
        slot.request.header_list.reset();
        w.free_slots[w.free_count++] = index;
        attempt_report report;
        report.result = CURLE_OUT_OF_MEMORY;
        w.finished[w.finished_count++] = {record, report};
        return;
    }
    slot.record = record;
    ++w.busy;
}

void collect_finished(pool_worker &w)
{
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(w.multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL *handle = message->easy_handle;
        transfer_slot *slot = nullptr;
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&slot));
        w.finished[w.finished_count++] = {slot->record, read_attempt(handle, message->data.result)};
        keep_answer(slot->record, slot->answer, w.finished[w.finished_count - 1].report.status);
        long version = 0;
        if (curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0) {
            w.multiplexing = version >= CURL_HTTP_VERSION_2_0;
        }
        curl_multi_remove_handle(w.multi, handle);
        slot->request.header_list.reset();
        slot->record = nullptr;
        w.free_slots[w.free_count++] = static_cast<size_t>(slot - w.slots);
        --w.busy;
    }
}

// With pool_mutex held: how many transfers the worker may have under way. Over HTTP/1.1 the
// limit is half the worker's share of the queue, within [16, 64]: a queue that 16 transfers
// clear in a round or two changes nothing.
size_t transfer_limit(const pool_worker &w)
{
    if (w.multiplexing) {
        return multiplexed_transfers;
    }
    const size_t share = counters.queued / std::max<size_t>(workers.size(), 1);
    return std::min(http1_transfers, std::max(base_transfers, share / 2));
}

// Ends the transfers a worker still has when shutdown gives up: they stay counted in flight
// (and spooled, with a spool).
void drop_transfers(pool_worker &w)
{
    for (transfer_slot &slot : w.slots) {
        if (slot.record) {
            curl_multi_remove_handle(w.multi, slot.handle.get());
            slot.request.header_list.reset();
            discard_record(slot.record);
            slot.record = nullptr;
        }
    }
    w.busy = 0;
}

async_record *make_record(const async_message &m);
void wake_one_worker();

// With pool_mutex held: appends a record to the queue for the workers.
void enqueue(async_record *record)
{
    record->gate = gate_of(record->url(), record->url_length);
    if (queue_tail) {
        queue_tail->next = record;
    } else {
        queue_head = record;
    }
    queue_tail = record;
    ++counters.queued;
    wake_one_worker();
}

// The retry policy of the process's last sendAsync, for adopted records.
retry_mode last_retry = retry_mode::safe;
double last_deadline_seconds = 300;

// Queues a record of a process that is gone (spool adoption).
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
    pthread_mutex_lock(&pool_mutex);
    m.retry = last_retry;
    m.deadline_seconds = last_deadline_seconds;
    pthread_mutex_unlock(&pool_mutex);
    async_record *record = make_record(m);
    if (!record) {
        return false;
    }
    record->spool = adopted.ref;
    record->reports = reports_sink_for_adopted();
    pthread_mutex_lock(&pool_mutex);
    if (!reserve_waiting()) {
        pthread_mutex_unlock(&pool_mutex);
        discard_record(record); // stays pending on disk
        return false;
    }
    enqueue(record);
    pthread_mutex_unlock(&pool_mutex);
    return true;
}

void *pool_main(void *argument)
{
    pool_worker &w = *static_cast<pool_worker *>(argument);
    async_record *taken[transfers_per_worker];
    const bool spooling = spool_enabled();
    const auto queue_limit = static_cast<uint64_t>(std::max(mirvo_pool_settings().async_queue_size, 1L));
    bool room = true; // for adopted records in the queue
    long spool_due_ms = 60000;
    for (;;) {
        if (spooling) {
            spool_due_ms = spool_periodic(room, take_adopted, nullptr);
        }
        async_record *ended = nullptr;
        pthread_mutex_lock(&pool_mutex);
        double now = monotonic_seconds();
        if (w.finished_count > 0) {
            bool woke = false;
            for (size_t i = 0; i < w.finished_count; ++i) {
                settle(w, w.finished[i], now, ended, woke);
            }
            w.finished_count = 0;
            if (counters.in_flight == 0 && counters.queued == 0 && counters.waiting == 0) {
                pthread_cond_broadcast(&work_done);
            }
        }
        // Parked here, the worker holds no lock of libcurl's or OpenSSL's: a fork may copy it.
        while (pause_requests > 0) {
            ++parked;
            pthread_cond_broadcast(&parked_cond);
            pthread_cond_wait(&resume_cond, &pool_mutex);
            --parked;
        }
        now = monotonic_seconds();
        expire_held(now, ended);
        const size_t limit = std::max(transfer_limit(w), w.busy);
        // With a spool, exit starts nothing new: what is queued or waiting stays spooled, and
        // only the transfers in flight (whose requests the fabric may have read) get their
        // answers.
        const size_t n = giving_up || (stopping && spooling) ? 0 : take_records(limit - w.busy, now, taken, ended);
        room = counters.queued + counters.waiting < queue_limit && !stopping;
        counters.retried += std::count_if(taken, taken + n, [](const async_record *r) { return r->attempts > 0; });
        if (ended && counters.in_flight == 0 && counters.queued == 0 && counters.waiting == 0) {
            pthread_cond_broadcast(&work_done);
        }
        if (giving_up || (stopping && n == 0 && w.busy == 0 && (spooling || nothing_left()))) {
            w.exiting = true;
            w.polling = false;
            pthread_mutex_unlock(&pool_mutex);
            end_records(ended);
            break;
        }
        w.polling = w.busy + n < limit;
        // A worker with no room left waits for its transfers: due records are not its to take.
        const int longest = static_cast<int>(std::min(w.busy + n > 0 ? 1000L : 60000L, spool_due_ms));
        const int wait_ms = w.polling ? wait_milliseconds(now, longest) : longest;
        pthread_mutex_unlock(&pool_mutex);

        end_records(ended);
        for (size_t i = 0; i < n; ++i) {
            start_transfer(w, taken[i]);
        }
        int running = 0;
        curl_multi_perform(w.multi, &running);
        collect_finished(w);
        if (w.finished_count > 0) {
            continue; // settle them before waiting
        }
        // Returns early on curl_multi_wakeup (new records, a fork, shutdown) and when
        // libcurl's own timers are due.
        curl_multi_poll(w.multi, nullptr, 0, wait_ms, nullptr);
    }

    drop_transfers(w);
    for (transfer_slot &slot : w.slots) {
        slot.handle.reset();
    }
    curl_multi_cleanup(w.multi); // closes the kept connections
    w.multi = nullptr;
    if (tls_thread_stop) {
        tls_thread_stop();
    }
    pthread_mutex_lock(&pool_mutex);
    w.ended = true;
    ++workers_ended;
    pthread_cond_broadcast(&work_done);
    pthread_cond_broadcast(&parked_cond);
    pthread_mutex_unlock(&pool_mutex);
    return nullptr;
}

// Module threads take no signal: a process-directed signal goes to a thread that does not
// block it, and the script's handlers (pcntl_signal) must run on the script's thread. The
// thread inherits the mask in force at pthread_create, so all are blocked around it.
bool start_thread(void *(*main)(void *), void *argument, size_t stack_size, pthread_t *joinable)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attributes, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, stack_size);
    sigset_t all, caller;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &caller);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, main, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    pthread_attr_destroy(&attributes);
    if (started && joinable) {
        *joinable = thread;
    }
    return started;
}

// libcurl (7.x) makes the wake-up socket pair of a multi handle without close-on-exec, so
// every program started by exec() would hold it. The pair takes the two lowest free
// descriptors; they are found out just before, and marked once they hold a connected pair
// without the flag. Another thread that takes those numbers meanwhile only leaves the pair
// as libcurl made it.
CURLM *new_multi(int (&wakeup)[2])
{
    int probe[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, probe) != 0) {
        return curl_multi_init();
    }
    close(probe[0]);
    close(probe[1]);
    CURLM *multi = curl_multi_init();
    if (!multi) {
        return nullptr;
    }
    auto unix_stream_without_cloexec = [](int fd) {
        int domain = 0, type = 0;
        socklen_t length = sizeof domain;
        const int flags = fcntl(fd, F_GETFD);
        return flags >= 0 && !(flags & FD_CLOEXEC) &&
               getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX &&
               (length = sizeof type, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0) &&
               type == SOCK_STREAM;
    };
    if (!unix_stream_without_cloexec(probe[0]) || !unix_stream_without_cloexec(probe[1])) {
        return multi;
    }
    // Connected to each other: a byte written to one is readable from the other.
    char byte = 0;
    int waiting = 0;
    if (send(probe[1], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        return multi;
    }
    const bool paired = ioctl(probe[0], FIONREAD, &waiting) == 0 && waiting == 1;
    // libcurl drains the pair itself when it polls; one byte left there wakes it once.
    if (paired) {
        recv(probe[0], &byte, 1, MSG_DONTWAIT);
        for (int i = 0; i < 2; ++i) {
            fcntl(probe[i], F_SETFD, FD_CLOEXEC);
            wakeup[i] = probe[i];
        }
    }
    return multi;
}

// With pool_mutex held: starts the missing workers; false when none runs.
bool ensure_workers()
{
    const size_t wanted = static_cast<size_t>(mirvo_pool_settings().async_workers);
    while (workers.size() < wanted) {
        auto *w = new (std::nothrow) pool_worker;
        if (!w) {
            break;
        }
        try {
            workers.reserve(wanted);
        } catch (...) {
            delete w;
            break;
        }
        for (size_t i = 0; i < transfers_per_worker; ++i) {
            w->free_slots[i] = i;
        }
        // Workers of many processes must not pause in step.
        w->random_state = wall_ms() ^ reinterpret_cast<uintptr_t>(w) ^
                          (static_cast<uint64_t>(getpid()) << 32);
        w->multi = new_multi(w->wakeup);
        if (w->multi) {
            curl_multi_setopt(w->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(max_connections));
            curl_multi_setopt(w->multi, CURLMOPT_PIPELINING,
                              mirvo_pool_settings().async_http2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
            curl_multi_setopt(w->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(multiplexed_transfers));
        }
        if (!w->multi || !start_thread(pool_main, w, pool_stack_size, &w->thread)) {
            if (w->multi) {
                curl_multi_cleanup(w->multi);
            }
            delete w;
            break;
        }
        workers.push_back(w); // reserved: cannot throw
    }
    return !workers.empty();
}

// With pool_mutex held: wakes one worker that waits with room for more.
void wake_one_worker()
{
    for (pool_worker *w : workers) {
        if (w->polling) {
            w->polling = false;
            curl_multi_wakeup(w->multi);
            return;
        }
    }
}

void wake_all_workers()
{
    for (pool_worker *w : workers) {
        if (!w->exiting) {
            curl_multi_wakeup(w->multi);
        }
    }
}

// With pool_mutex held.
void wake_detached()
{
    for (detached_transfer *t = detached_list; t; t = t->next) {
        curl_multi_wakeup(t->multi);
    }
}

void link_detached(detached_transfer &t)
{
    t.next = detached_list;
    if (detached_list) {
        detached_list->previous = &t;
    }
    detached_list = &t;
}

void unlink_detached(detached_transfer &t)
{
    if (t.previous) {
        t.previous->next = t.next;
    } else if (detached_list == &t) {
        detached_list = t.next;
    }
    if (t.next) {
        t.next->previous = t.previous;
    }
    t.previous = t.next = nullptr;
}

// One thread per message (mirvo.async_workers = 0).
void lower_own_priority()
{
    // Such threads come by the thousand in a burst; they give way to the script's thread,
    // which otherwise waits behind them for the CPU, and still get their share.
    const auto self = static_cast<id_t>(syscall(SYS_gettid)); // Linux: nice is per thread
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (errno == 0) {
        setpriority(PRIO_PROCESS, self, std::min(nice + 10, 19));
    }
}

// With pool_mutex held: a thread per message waits for its next attempt, outside libcurl
// (a fork need not wait for it). False when exit came meanwhile and a spool keeps the
// message for the next process.
bool detached_pause(double until)
{
    --counters.in_flight;
    ++counters.waiting;
    ++detached_waiting;
    pthread_cond_broadcast(&work_done); // a fork may be waiting for it to get here
    const timespec deadline = deadline_after(until - monotonic_seconds());
    const bool spooling = spool_enabled();
    auto leave = [&] { return giving_up || (stopping && spooling); };
    while (!leave() && pthread_cond_timedwait(&retry_wake, &pool_mutex, &deadline) != ETIMEDOUT) {
    }
    --detached_waiting;
    --counters.waiting;
    ++counters.in_flight;
    if (leave()) {
        return false;
    }
    ++counters.retried;
    return true;
}

// The transfer runs on a multi handle of its own rather than through curl_easy_perform, so
// that shutdown can wake it when it gives up.
bool run_detached(CURLM *multi, CURL *handle, detached_transfer &self, CURLcode &result)
{
    pthread_mutex_lock(&pool_mutex);
    const bool go = !giving_up;
    if (go) {
        link_detached(self);
    }
    pthread_mutex_unlock(&pool_mutex);
    if (!go) {
        return false;
    }
    bool finished = false;
    if (curl_multi_add_handle(multi, handle) == CURLM_OK) {
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                finished = true; // counted as failed
                result = CURLE_FAILED_INIT;
                break;
            }
            int left = 0;
            if (CURLMsg *message = curl_multi_info_read(multi, &left); message && message->msg == CURLMSG_DONE) {
                result = message->data.result;
                finished = true;
                break;
            }
            if (giving_up) {
                break;
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        curl_multi_remove_handle(multi, handle);
    } else {
        finished = true;
        result = CURLE_FAILED_INIT;
    }
    pthread_mutex_lock(&pool_mutex);
    unlink_detached(self);
    pthread_mutex_unlock(&pool_mutex);
    return finished;
}

void *detached_main(void *argument)
{
    auto *record = static_cast<async_record *>(argument);
    lower_own_priority();
    uint64_t random_state = wall_ms() ^ reinterpret_cast<uintptr_t>(record);
    // false: shutdown gave up on it, or exit left it to the spool; it stays counted in flight
    bool finished = true;
    CURLM *multi = curl_multi_init();
    for (;;) {
        attempt_report report;
        report.result = CURLE_OUT_OF_MEMORY;
        record->last_attempt_ms = wall_ms();
        if (record->attempts++ == 0) {
            record->first_attempt_ms = record->last_attempt_ms;
        }
        {
            curl_easy_ptr handle(curl_easy_init());
            mirvo_request request;
            detached_transfer self;
            self.multi = multi;
            answer_start answer;
            if (handle && multi && prepare(handle.get(), request, *record, nullptr, answer)) {
                CURLcode result = CURLE_OK;
                finished = run_detached(multi, handle.get(), self, result);
                if (finished) {
                    report = read_attempt(handle.get(), result);
                    keep_answer(record, answer, report.status);
                }
            }
        }
        if (!finished) {
            break;
        }
        const attempt_kind kind = classify_attempt(report);
        describe_attempt(report, record->reason, sizeof record->reason);
        record->last_status = report.status;
        record->last_code = static_cast<int>(report.result);
        record->delivered = kind == attempt_kind::delivered;
        if (!retry_allowed(kind, record->retry)) {
            break;
        }
        const mirvo_settings &pool = mirvo_pool_settings();
        const double at = next_attempt_at(report, record->attempts, monotonic_seconds(), record->deadline,
                                          pool.async_backoff, std::max(pool.async_backoff, pool.async_backoff_max),
                                          random_state);
        if (at < 0) {
            const size_t n = strlen(record->reason);
            snprintf(record->reason + n, sizeof record->reason - n, "; no attempt left before the deadline");
            break;
        }
        pthread_mutex_lock(&pool_mutex);
        finished = detached_pause(at);
        pthread_mutex_unlock(&pool_mutex);
        if (!finished) {
            break;
        }
    }
    if (multi) {
        curl_multi_cleanup(multi);
    }
    const bool delivered = record->delivered;
    if (finished) {
        end_record(record);
    } else {
        discard_record(record); // stays spooled, when there is a spool
    }
    if (tls_thread_stop) {
        tls_thread_stop();
    }
    pthread_mutex_lock(&pool_mutex);
    --detached_running;
    if (finished) {
        note_finished(delivered ? 1 : 0, delivered ? 0 : 1);
    }
    if (detached_running == 0) {
        pthread_cond_broadcast(&work_done);
    }
    pthread_mutex_unlock(&pool_mutex);
    return nullptr;
}

async_record *make_record(const async_message &m)
{
    const size_t url_length = m.base_length + m.topic_length;
    const size_t cafile_length = m.cafile ? strlen(m.cafile) + 1 : 0;
    auto *record = static_cast<async_record *>(
        malloc(offsetof(async_record, bytes) + url_length + 1 + m.lines_length + m.body_length + cafile_length));
    if (!record) {
        return nullptr;
    }
    record->next = nullptr;
    record->ssl_checks = m.ssl_checks;
    record->timeout_ms = timeout_milliseconds(m.timeout_seconds);
    record->retry = m.retry;
    record->deadline = m.deadline_seconds > 0 ? monotonic_seconds() + m.deadline_seconds : HUGE_VAL;
    record->due = 0;
    record->sequence = 0;
    record->spool = spool_ref();
    record->first_attempt_ms = record->last_attempt_ms = 0;
    record->last_status = 0;
    record->last_code = 0;
    record->attempts = 0;
    record->gate = 0;
    record->probe = false;
    record->delivered = false;
    record->reason[0] = '\0';
    record->answer = nullptr;
    record->answer_length = 0;
    record->reports = nullptr;
    record->called = monotonic_seconds();
    record->url_length = url_length;
    record->lines_length = m.lines_length;
    record->body_length = m.body_length;
    record->cafile_length = cafile_length;
    char *at = record->bytes;
    for (auto [bytes, n] : {std::pair{m.base, m.base_length}, std::pair{m.topic, m.topic_length},
                            std::pair{"", size_t{1}}, std::pair{m.lines, m.lines_length},
                            std::pair{m.body, m.body_length}, std::pair{m.cafile, cafile_length}}) {
        if (n) {
            memcpy(at, bytes, n);
            at += n;
        }
    }
    return record;
}

// fork copies only the calling thread. A worker stopped inside libcurl or OpenSSL may hold
// one of their locks, which the child would find locked for ever (its first handshake
// hangs). So before a fork every pool worker is asked to park at the top of its loop,
// outside every libcurl call; a transfer waiting for its answer does not hold the fork
// back. Detached threads have no such point: fork waits for them to end, as it always did.
// The pool's lock is held across the fork, so the child's copy of the queue is consistent.
void before_fork()
{
    pthread_mutex_lock(&pool_mutex);
    if (!conds_ready) {
        spool_before_fork();
        reports_before_fork();
        return;
    }
    ++pause_requests;
    wake_all_workers();
    const timespec deadline = deadline_after(fork_wait_seconds);
    while (parked + workers_ended < workers.size() || detached_running > detached_waiting) {
        pthread_cond_t &cond = detached_running > detached_waiting ? work_done : parked_cond;
        if (pthread_cond_timedwait(&cond, &pool_mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    // Taken after the workers parked: one waiting for the spool would never park.
    spool_before_fork();
    reports_before_fork();
}

void after_fork_in_parent()
{
    reports_after_fork_in_parent();
    spool_after_fork_in_parent();
    if (conds_ready && --pause_requests == 0) {
        pthread_cond_broadcast(&resume_cond);
    }
    pthread_mutex_unlock(&pool_mutex);
}

// The child has none of the parent's threads: an empty queue (the parent delivers what it
// had), counters from zero, and new workers on its first sendAsync. The parent's workers'
// memory stays as it was (using or freeing it would touch the parent's TLS connections);
// only the child's copies of their sockets and wake-up pairs are closed.
void after_fork_in_child()
{
    reports_after_fork_in_child();
    spool_after_fork_in_child();
    for (pool_worker *w : workers) {
        for (size_t i = 0; i < w->socket_count; ++i) {
            close(w->sockets[i]);
        }
        w->socket_count = 0;
        for (int &fd : w->wakeup) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
        w->next_abandoned = abandoned;
        abandoned = w;
    }
    workers.clear();
    workers_ended = 0;
    detached_list = nullptr;
    while (queue_head) {
        async_record *next = queue_head->next;
        free_record(queue_head);
        queue_head = next;
    }
    queue_tail = nullptr;
    for (async_record *record : waiting) {
        free_record(record);
    }
    waiting.clear();
    for (unsigned i = 0; i < gate_count; ++i) {
        while (async_record *record = gates[i].held_head) {
            gates[i].held_head = record->next;
            free_record(record);
        }
        gates[i] = gate_entry();
    }
    gate_count = 0;
    counters = async_counters();
    parked = 0;
    pause_requests = 0;
    detached_running = 0;
    detached_waiting = 0;
    if (conds_ready) {
        // Waiters of the parent's threads may be recorded in them.
        conds_ready = init_cond(work_done) && init_cond(parked_cond) && init_cond(resume_cond) && init_cond(retry_wake);
    }
    pthread_mutex_unlock(&pool_mutex);
}

} // namespace

bool submit_async_message(const async_message &message, int *spool_error) noexcept
{
    async_record *record = make_record(message);
    // Written before it is queued: once queued, a worker may deliver it at once. This is
    // where a message is taken.
    if (record && spool_enabled()) {
        int error = 0;
        if (!spool_append(message, record->spool, error)) {
            if (spool_error) {
                *spool_error = error;
            }
            free_record(record);
            record = nullptr;
        }
    }
    const mirvo_settings &settings = mirvo_pool_settings();
    const bool pool = settings.async_workers > 0;
    const auto limit = static_cast<uint64_t>(std::max(settings.async_queue_size, 1L));
    if (record) {
        record->reports = reports_sink_for_message();
    }
    pthread_mutex_lock(&pool_mutex);
    bool taken = false;
    if (record && conds_ready && !stopping) {
        if (pool) {
            // Messages waiting for another attempt count against the bound like queued ones:
            // it is what bounds the memory a fabric in trouble can cost.
            if (counters.queued + counters.waiting < limit && reserve_waiting() && ensure_workers()) {
                enqueue(record);
                taken = true;
            }
        } else if (start_thread(detached_main, record, detached_stack_size, nullptr)) {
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
        spool_done(record->spool); // refused: it will never be sent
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
    pthread_mutex_lock(&pool_mutex);
    const async_counters now = counters;
    pthread_mutex_unlock(&pool_mutex);
    return now;
}

bool async_flush(double timeout_seconds) noexcept
{
    if (std::isnan(timeout_seconds)) {
        timeout_seconds = 0;
    }
    const timespec deadline = deadline_after(timeout_seconds);
    pthread_mutex_lock(&pool_mutex);
    while ((counters.queued > 0 || counters.in_flight > 0 || counters.waiting > 0) && conds_ready) {
        if (pthread_cond_timedwait(&work_done, &pool_mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    const bool empty = counters.queued == 0 && counters.in_flight == 0 && counters.waiting == 0;
    pthread_mutex_unlock(&pool_mutex);
    return empty;
}

void mirvo_transport_startup()
{
    spool_startup();
    // A server that loads the module again after a shutdown: what that shutdown left is lost
    // (or, with a spool, still there for adoption).
    pthread_mutex_lock(&pool_mutex);
    stopping = false;
    giving_up = false;
    if (left_at_shutdown) {
        counters.failed += counters.queued + counters.in_flight + counters.waiting;
        counters.queued = counters.in_flight = counters.waiting = 0;
        left_at_shutdown = false;
    }
    pthread_mutex_unlock(&pool_mutex);

    // Once per process: the library stays loaded (below), and with it what an earlier
    // load set up.
    static bool process_setup_done = false;
    if (process_setup_done) {
        return;
    }
    process_setup_done = true;

    conds_ready = init_cond(work_done) && init_cond(parked_cond) && init_cond(resume_cond) && init_cond(retry_wake);
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

    if (void *crypto = dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD)) {
        tls_thread_stop = reinterpret_cast<thread_stop_function>(dlsym(crypto, "OPENSSL_thread_stop"));
    }

    // A thread still runs code of this library after it has counted itself out, and one
    // that outlives the shutdown wait runs much longer: the library must never be unmapped,
    // so it is pinned for the life of the process.
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&pool_main), &self) && self.dli_fname) {
        dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

// Delivers what is queued and in flight within mirvo.shutdown_timeout. When the bound runs
// out, the threads give up what they have and shutdown waits until they are out of libcurl:
// a thread that ran on into the exit handlers would find OpenSSL and the settings freed.
void mirvo_transport_shutdown()
{
    const double bound = mirvo_pool_settings().shutdown_timeout;
    const timespec deadline = deadline_after(spool_enabled() ? std::min(bound, spool_exit_wait_seconds) : bound);
    pthread_mutex_lock(&pool_mutex);
    stopping = true;
    wake_all_workers();
    if (conds_ready) {
        pthread_cond_broadcast(&retry_wake);
    }
    auto running = [] { return workers_ended < workers.size() || detached_running > 0; };
    while (running() && conds_ready) {
        if (pthread_cond_timedwait(&work_done, &pool_mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    if (running() && conds_ready) {
        giving_up = true;
        wake_all_workers();
        wake_detached();
        pthread_cond_broadcast(&retry_wake);
        // Each thread is between two non-blocking libcurl calls or in curl_multi_poll, which
        // the wake-up ends: this takes as long as closing its connections.
        while (running()) {
            pthread_cond_wait(&work_done, &pool_mutex);
        }
    }
    std::vector<pool_worker *> ended;
    ended.swap(workers);
    workers_ended = 0;
    // Nobody takes these any more; the counters keep them as queued or waiting.
    async_record *left = queue_head;
    queue_head = queue_tail = nullptr;
    for (async_record *record : waiting) {
        record->next = left;
        left = record;
    }
    waiting.clear();
    for (unsigned i = 0; i < gate_count; ++i) {
        if (gates[i].held_tail) {
            gates[i].held_tail->next = left;
            left = gates[i].held_head;
        }
        gates[i].held_head = gates[i].held_tail = nullptr;
    }
    left_at_shutdown = counters.queued > 0 || counters.in_flight > 0 || counters.waiting > 0;
    pthread_mutex_unlock(&pool_mutex);

    for (pool_worker *w : ended) {
        pthread_join(w->thread, nullptr);
        delete w;
    }
    while (left) {
        async_record *next = left->next;
        discard_record(left);
        left = next;
    }
    spool_shutdown(); // what is left stays there for the next process
    curl_global_cleanup();
}

void mirvo_transport_info()
{
    const async_counters now = async_stats();
    pthread_mutex_lock(&pool_mutex);
    const size_t running = workers.size() - workers_ended;
    pthread_mutex_unlock(&pool_mutex);
    char text[32];
    auto row = [&](const char *name, uint64_t value) {
        snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
        php_info_print_table_row(2, name, text);
    };
    row("async workers running", running);
    row("async queued", now.queued);
    row("async in flight", now.in_flight);
    row("async delivered", now.delivered);
    row("async failed", now.failed);
    row("async rejected", now.rejected);
    row("async waiting", now.waiting);
    row("async retried", now.retried);
    row("async reports dropped", reports_dropped());
    spool_info();
}
