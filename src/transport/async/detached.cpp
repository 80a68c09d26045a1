// One thread per message (mirvo.async_workers = 0, threads.h): each runs its message's
// attempts on a multi handle of its own, pauses between them on retry_wake (outside libcurl,
// so that a fork need not wait for it), and ends the message itself. The thread owns its
// record; the list of threads that may be woken and their counts are under pool_mutex.
#include "transport/async/threads.h"
#include "module/settings.h"
#include "transport/spool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

size_t detached_running = 0;
size_t detached_waiting = 0;
detached_transfer *detached_list = nullptr;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t detached_stack_size = 512 * 1024;
#else
// A single transfer was measured at 16 KiB of stack at most. Small stacks come from glibc's
// cache of freed stacks rather than new mappings, which matters when a burst starts
// thousands of threads.
constexpr size_t detached_stack_size = 64 * 1024;
#endif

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
        begin_attempt(*record);
        mark_attempt(*record);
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
                    clear_attempt_mark(*record);
                    keep_answer(*record, answer, report.status);
                }
            }
        }
        if (!finished) {
            break;
        }
        const attempt_kind kind = classify_attempt(report);
        record->delivered = kind == attempt_kind::delivered;
        // Without memory for its retry state a message cannot wait for another attempt.
        if (!note_attempt(*record, report, record->delivered) || !retry_allowed(kind, record->retry_policy())) {
            break;
        }
        const mirvo_settings &pool = mirvo_pool_settings();
        const double at = next_attempt_at(report, attempts_of(*record), monotonic_seconds(), record->deadline(),
                                          pool.async_backoff, std::max(pool.async_backoff, pool.async_backoff_max),
                                          random_state);
        if (at < 0) {
            add_to_reason(*record, "; no attempt left before the deadline");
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

} // namespace

void wake_detached()
{
    for (detached_transfer *t = detached_list; t; t = t->next) {
        curl_multi_wakeup(t->multi);
    }
}

bool start_detached(async_record *record)
{
    return start_thread(detached_main, record, detached_stack_size, nullptr);
}
