// The pool's worker threads (threads.h): each drives a curl_multi handle with several
// transfers in flight, and the handle's connection cache keeps its connections to the
// fabric alive. A round of a worker: settle what finished (under pool_mutex), park if a fork
// asks, take what may start, then run libcurl outside the lock until something finishes or
// a wake-up comes. The slots, the finished attempts and the socket list of a worker are
// its own; the pool's membership and everything a round takes or settles are under
// pool_mutex, never held around a libcurl call.
#include "transport/async/threads.h"
#include "module/settings.h"
#include "transport/spool.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

std::vector<pool_worker *> workers;
size_t workers_ended = 0;
size_t parked = 0;
unsigned pause_requests = 0;
pool_worker *abandoned = nullptr;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t pool_stack_size = 1024 * 1024; // instrumented frames are several times larger
#else
// libcurl's and OpenSSL's frames only.
constexpr size_t pool_stack_size = 256 * 1024;
#endif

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

// Held: the outcome of one attempt decides the message's next step. Ended
// messages go to `ended`, to be finished once the lock is released.
void settle(pool_worker &w, const finished_attempt &done, double now, async_record *&ended, bool &woke)
{
    async_record *record = done.record;
    const attempt_kind kind = classify_attempt(done.report);
    // Without memory for its retry state a message cannot wait for another attempt.
    const bool noted = note_attempt(*record, done.report, kind == attempt_kind::delivered);
    reach_gate &gate = gate_of_record(*record);
    const mirvo_settings &pool = mirvo_pool_settings();
    const double first = pool.async_backoff, cap = std::max(pool.async_backoff_max, pool.async_backoff);
    if (kind == attempt_kind::final && done.report.status == 0) {
        gate.cancel(record->probe); // this machine's fault: says nothing of the fabric
    } else {
        // A stream the fabric refused was answered by a fabric that is there.
        const bool reached = kind != attempt_kind::unreached || done.report.never_processed;
        gate.finished(record->probe, reached, now, first, cap, w.random_state);
    }
    record->probe = false;
    --counters.in_flight;
    if (noted && retry_allowed(kind, record->retry_policy())) {
        const double at = next_attempt_at(done.report, attempts_of(*record), now, record->deadline(), first, cap,
                                          w.random_state);
        if (at >= 0) {
            record->state->due = at;
            ++counters.waiting;
            if (push_waiting(record) && !woke) {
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
        add_to_reason(*record, "; no attempt left before the deadline");
    }
    record->delivered = kind == attempt_kind::delivered;
    ++(record->delivered ? counters.delivered : counters.failed);
    leave_lane(record);
    add_ended(record, ended);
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
    begin_attempt(*record);
    mark_attempt(*record);
    if (slot.handle && prepare(slot.handle.get(), slot.request, *record, &w, slot.answer)) {
        curl_easy_setopt(slot.handle.get(), CURLOPT_PRIVATE, &slot);
        slot.errors[0] = '\0';
        curl_easy_setopt(slot.handle.get(), CURLOPT_ERRORBUFFER, slot.errors);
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

// A window lasts at least this long and until it holds a first round of answers (or a long
// time has passed with fewer): enough answers for the least wait to be the fabric's and the
// busy time of new connections spread over the answers they carried, short enough that a
// fabric far away gets its transfers within a few of its round trips.
constexpr double pace_window_seconds = 0.2;
constexpr double pace_window_longest = 2.0;
// Windows after a fabric showed it queues what is in flight before the limit grows again.
constexpr unsigned pace_hold_windows = 5;

// Ends the worker's pace window when it is due and sets the HTTP/1.1 limit from it: the
// round trip divided by the worker's own time per answer, within [16, 128], unless the wait
// grew with the transfers in flight.
void close_pace_window(transfer_pace &pace, double now)
{
    const double elapsed = now - pace.window_started;
    if (elapsed < pace_window_seconds || pace.answers == 0 ||
        (pace.answers < base_transfers && elapsed < pace_window_longest)) {
        return;
    }
    const double busy = std::max(elapsed - pace.idle, 0.0) / static_cast<double>(pace.answers);
    pace.busy_per_answer = pace.busy_per_answer > 0 ? (pace.busy_per_answer + busy) / 2 : busy;
    double wait = pace.least_wait;
    if (pace.last_least_wait >= 0 && (wait < 0 || pace.last_least_wait < wait)) {
        wait = pace.last_least_wait;
    }
    if (wait >= 0 && pace.busy_per_answer > 0) {
        // The lowest wait seen, forgotten slowly (a fabric can move away).
        pace.lowest_wait = pace.lowest_wait < 0 ? wait : std::min(wait, pace.lowest_wait * 1.05);
        size_t limit = pace.http1_limit;
        if (wait > 1.5 * pace.lowest_wait) {
            // The wait grew with what is in flight: the fabric queues them (it is busy, not
            // far), and more would only wait there, each on a connection of its own.
            limit = std::max(base_transfers, limit / 2);
            pace.hold = pace_hold_windows;
        } else if (pace.hold > 0) {
            --pace.hold;
        } else {
            // At most twice as many per window, so that a wait that grows with them shows first.
            const double wanted = std::ceil(wait / pace.busy_per_answer);
            limit = wanted >= 2.0 * static_cast<double>(limit) ? 2 * limit
                                                                 : std::max(base_transfers, static_cast<size_t>(wanted));
        }
        pace.http1_limit = std::min(limit, http1_transfers);
    }
    pace.last_least_wait = pace.least_wait;
    pace.least_wait = -1;
    pace.answers = 0;
    pace.idle = 0;
    pace.window_started = now;
}

void collect_finished(pool_worker &w)
{
    int left = 0;
    bool answered = false;
    while (CURLMsg *message = curl_multi_info_read(w.multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL *handle = message->easy_handle;
        transfer_slot *slot = nullptr;
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&slot));
        attempt_report report = read_attempt(handle, message->data.result);
        report.never_processed = never_processed(report, slot->errors, w.multiplexing);
        w.finished[w.finished_count++] = {slot->record, report};
        keep_answer(*slot->record, slot->answer, report.status);
        clear_attempt_mark(*slot->record);
        long version = 0;
        if (curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0) {
            w.multiplexing = version >= CURL_HTTP_VERSION_2_0;
        }
        // From the request's first byte out to the answer's first byte in: the handshake of
        // a new connection is not part of it.
        curl_off_t sent = 0, first_byte = 0;
        if (report.status > 0 && curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
            curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &first_byte) == CURLE_OK &&
            first_byte >= sent) {
            const double wait = static_cast<double>(first_byte - sent) / 1e6;
            if (w.pace.least_wait < 0 || wait < w.pace.least_wait) {
                w.pace.least_wait = wait;
            }
            ++w.pace.answers;
            answered = true;
        }
        curl_multi_remove_handle(w.multi, handle);
        slot->request.header_list.reset();
        slot->record = nullptr;
        w.free_slots[w.free_count++] = static_cast<size_t>(slot - w.slots);
        --w.busy;
    }
    if (answered) {
        close_pace_window(w.pace, monotonic_seconds());
    }
}

// With pool_mutex held: how many transfers the worker may have under way.
size_t transfer_limit(const pool_worker &w)
{
    return w.multiplexing ? multiplexed_transfers : w.pace.http1_limit;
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

} // namespace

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
    if (record.keyed) {
        char key_line[key_line_size];
        format_key_line(record.id, key_line);
        if (!slist_append(request.header_list, key_line)) {
            return false;
        }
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
    // Nobody reads an asynchronous answer; it must not reach the script's output.
    // Only its start is kept, to explain a failure.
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
            signal_if_idle();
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
        counters.retried += std::count_if(taken, taken + n, [](const async_record *r) { return r->attempted; });
        if (ended) {
            signal_if_idle();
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
        const double poll_started = monotonic_seconds();
        curl_multi_poll(w.multi, nullptr, 0, wait_ms, nullptr);
        w.pace.idle += monotonic_seconds() - poll_started;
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
        w->pace.window_started = monotonic_seconds();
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

