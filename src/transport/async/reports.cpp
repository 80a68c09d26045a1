// Delivery reports (see reports.h; the failure lines are failure_lines.cpp's). The first half
// runs on any thread and touches nothing of PHP; the second half is the PHP thread's side:
// the callback, poll, flush and the end of the request.
//
// reports_mutex guards every sink (its buffer, its flags) and the failure lines. A sink's
// pending count is atomic so that sendAsync adds to it without the lock; it is lowered only
// under the lock, which is what a flush waiting for it relies on.
#include "transport/async/report_state.h"
#include "module/php_mirvo.h"
#include "module/settings.h"
#include "transport/async/pool.h"
#include "transport/async/queue.h"

extern "C" {
#include "SAPI.h"
#include "ext/standard/basic_functions.h"
}

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace reporting {

pthread_mutex_t reports_mutex = PTHREAD_MUTEX_INITIALIZER;

void path_of(const char *url, size_t length, size_t &at, size_t &path_length)
{
    const char *scheme_end = static_cast<const char *>(memmem(url, length, "://", 3));
    const char *host = scheme_end ? scheme_end + 3 : url;
    const char *end = url + length;
    const char *path = static_cast<const char *>(memchr(host, '/', static_cast<size_t>(end - host)));
    if (!path) {
        at = length;
        path_length = 0;
        return;
    }
    const char *stop = path;
    while (stop < end && *stop != '?' && *stop != '#') {
        ++stop;
    }
    at = static_cast<size_t>(path - url);
    path_length = static_cast<size_t>(stop - path);
}

} // namespace reporting

using namespace reporting;

namespace {

std::atomic<uint64_t> dropped{0};

// One report as it waits in a sink: a single block, the URL at its end.
struct delivery_report {
    delivery_report *next;
    long status;
    int curl_code;
    unsigned attempts;
    double seconds;
    bool delivered;
    char id[40];
    size_t url_length, path_at, path_length;
    char url[1];
};

void free_reports(delivery_report *&head, delivery_report *&tail, size_t &count)
{
    while (head) {
        delivery_report *next = head->next;
        free(head);
        head = next;
    }
    tail = nullptr;
    count = 0;
}

} // namespace

struct report_sink {
    delivery_report *head = nullptr, *tail = nullptr;
    size_t count = 0;
    std::atomic<size_t> pending{0}; // messages alive that report here, on disk only included
    bool wanted = true;             // false after onDelivery(null): arriving reports are dropped
    bool closed = false;            // its PHP thread ended: freed with its last message
    pthread_cond_t arrived;         // a report came, or pending reached 0
    uint32_t number = 0;            // how a record on disk names it; never 0
    // Holds of its messages on disk only. Only ever looked at to end them all (exit, fork):
    // a loading worker may end one before the call that kept it counted it, so it may be
    // below 0 for a moment.
    long on_disk = 0;
    report_sink *newer = nullptr, *older = nullptr; // every sink not yet freed
};

namespace {

report_sink *adopting = nullptr; // where adopted messages report; under reports_mutex
report_sink *newest = nullptr;   // the sinks not yet freed; under reports_mutex
uint32_t numbered = 0;           // the last number given

// With reports_mutex held: one message less; a closed sink goes with its last one.
void release_sink(report_sink *sink)
{
    if (sink->pending.fetch_sub(1) == 1) {
        if (sink->closed) {
            (sink->newer ? sink->newer->older : newest) = sink->older;
            if (sink->older) {
                sink->older->newer = sink->newer;
            }
            pthread_cond_destroy(&sink->arrived);
            delete sink;
            return;
        }
        pthread_cond_broadcast(&sink->arrived);
    }
}

// With reports_mutex held: the sink a backlog record names, nullptr when none.
report_sink *numbered_sink(uint32_t number)
{
    report_sink *sink = number ? newest : nullptr;
    while (sink && sink->number != number) {
        sink = sink->older;
    }
    return sink;
}

delivery_report *make_report(const message_outcome &o)
{
    auto *r = static_cast<delivery_report *>(malloc(offsetof(delivery_report, url) + o.url_length + 1));
    if (!r) {
        return nullptr;
    }
    r->next = nullptr;
    r->status = o.status;
    r->curl_code = o.curl_code;
    r->attempts = o.attempts;
    r->seconds = o.seconds;
    r->delivered = o.delivered;
    snprintf(r->id, sizeof r->id, "%s", o.id);
    r->url_length = o.url_length;
    memcpy(r->url, o.url, o.url_length);
    r->url[o.url_length] = '\0';
    path_of(r->url, r->url_length, r->path_at, r->path_length);
    return r;
}

} // namespace

void reports_message_ended(report_sink *sink, const message_outcome &outcome) noexcept
{
    pthread_mutex_lock(&reports_mutex);
    if (!outcome.delivered) {
        note_failure(outcome);
    }
    if (sink) {
        const bool keep = sink->wanted && !sink->closed;
        delivery_report *report = keep ? make_report(outcome) : nullptr;
        if (report) {
            const auto bound = static_cast<size_t>(std::max(mirvo_pool_settings().async_report_buffer, 1L));
            if (sink->count >= bound) {
                delivery_report *oldest = sink->head;
                sink->head = oldest->next;
                if (!sink->head) {
                    sink->tail = nullptr;
                }
                --sink->count;
                free(oldest);
                ++dropped;
            }
            (sink->tail ? sink->tail->next : sink->head) = report;
            sink->tail = report;
            ++sink->count;
            pthread_cond_broadcast(&sink->arrived);
        } else if (keep) {
            ++dropped; // no memory for it
        }
        release_sink(sink);
    }
    pthread_mutex_unlock(&reports_mutex);
}

void reports_message_dropped(report_sink *sink) noexcept
{
    if (!sink) {
        return;
    }
    pthread_mutex_lock(&reports_mutex);
    release_sink(sink);
    pthread_mutex_unlock(&reports_mutex);
}

uint32_t reports_number_of(const report_sink *sink) noexcept
{
    return sink ? sink->number : 0;
}

void reports_backlog_kept(report_sink *sink) noexcept
{
    if (!sink) {
        return;
    }
    pthread_mutex_lock(&reports_mutex);
    ++sink->on_disk;
    pthread_mutex_unlock(&reports_mutex);
}

report_sink *reports_sink_for_backlog(uint32_t number) noexcept
{
    if (number == 0) {
        return nullptr;
    }
    pthread_mutex_lock(&reports_mutex);
    report_sink *sink = numbered_sink(number);
    if (sink) {
        sink->pending.fetch_add(1);
    }
    pthread_mutex_unlock(&reports_mutex);
    return sink;
}

void reports_backlog_dropped(uint32_t number) noexcept
{
    if (number == 0) {
        return;
    }
    pthread_mutex_lock(&reports_mutex);
    // Found while its disk hold lasts: that hold keeps the sink.
    if (report_sink *sink = numbered_sink(number)) {
        --sink->on_disk;
        release_sink(sink);
    }
    pthread_mutex_unlock(&reports_mutex);
}

void reports_backlog_left() noexcept
{
    pthread_mutex_lock(&reports_mutex);
    for (report_sink *sink = newest; sink;) {
        report_sink *older = sink->older; // the sink may go with its last hold
        for (long n = sink->on_disk; n > 0; --n) {
            sink->on_disk = n - 1;
            release_sink(sink);
        }
        sink = older;
    }
    pthread_mutex_unlock(&reports_mutex);
}

uint64_t reports_dropped() noexcept
{
    return dropped;
}

void reports_before_fork() noexcept
{
    pthread_mutex_lock(&reports_mutex);
}

void reports_after_fork_in_parent() noexcept
{
    pthread_mutex_unlock(&reports_mutex);
}

// ---- the PHP thread's side ----

namespace {

// A PHP thread's callback and sink. The sink outlives requests (reports of messages queued
// in one request may come in a later one); the callback lives for one request.
struct thread_reports {
    report_sink *sink = nullptr;
    zval callback;
    bool served_at_end = false; // the request's shutdown function is registered
    thread_reports() { ZVAL_UNDEF(&callback); }
    ~thread_reports()
    {
        if (!sink) {
            return;
        }
        pthread_mutex_lock(&reports_mutex);
        free_reports(sink->head, sink->tail, sink->count);
        if (adopting == sink) {
            adopting = nullptr;
        }
        sink->closed = true;
        sink->pending.fetch_add(1); // the thread's own hold, released at once
        release_sink(sink);
        pthread_mutex_unlock(&reports_mutex);
    }
};
thread_local thread_reports mine;
// Set once any thread of the process has set a callback: until then a message needs no look
// at this thread's reports (a thread-local lookup on every call).
std::atomic<bool> any_callback{false};

enum report_key { key_id, key_topic, key_url, key_status, key_errno, key_error, key_attempts, key_seconds,
                  key_delivered, key_count };
zend_string *keys[key_count];

void report_array(zval *array, const delivery_report &r)
{
    array_init_size(array, key_count);
    HashTable *table = Z_ARRVAL_P(array);
    zval value;
    auto put = [&](report_key key) { zend_hash_add_new(table, keys[key], &value); };
    ZVAL_STRING(&value, r.id);
    put(key_id);
    ZVAL_STRINGL(&value, r.url + r.path_at, r.path_length);
    put(key_topic);
    ZVAL_STRINGL(&value, r.url, r.url_length);
    put(key_url);
    ZVAL_LONG(&value, r.status);
    put(key_status);
    ZVAL_LONG(&value, r.curl_code);
    put(key_errno);
    if (r.curl_code != 0) {
        ZVAL_STRING(&value, curl_easy_strerror(static_cast<CURLcode>(r.curl_code)));
    } else {
        ZVAL_EMPTY_STRING(&value);
    }
    put(key_error);
    ZVAL_LONG(&value, r.attempts);
    put(key_attempts);
    ZVAL_DOUBLE(&value, r.seconds);
    put(key_seconds);
    ZVAL_BOOL(&value, r.delivered);
    put(key_delivered);
}

delivery_report *take_report(report_sink *sink)
{
    pthread_mutex_lock(&reports_mutex);
    delivery_report *r = sink->head;
    if (r) {
        sink->head = r->next;
        if (!sink->head) {
            sink->tail = nullptr;
        }
        --sink->count;
    }
    pthread_mutex_unlock(&reports_mutex);
    return r;
}

bool same_callback(zval *a, zval *b)
{
    return Z_TYPE_P(a) == Z_TYPE_P(b) && (!Z_REFCOUNTED_P(a) || Z_COUNTED_P(a) == Z_COUNTED_P(b));
}

// Hands up to `limit` waiting reports to the callback, one call each. Stops at an exception
// (it stays set for the caller) or when the callback was replaced meanwhile.
size_t serve(size_t limit)
{
    if (!mine.sink || Z_ISUNDEF(mine.callback) || limit == 0) {
        return 0;
    }
    zval callback;
    ZVAL_COPY(&callback, &mine.callback); // the callback may drop itself
    zend_fcall_info fci;
    zend_fcall_info_cache fcc;
    size_t served = 0;
    if (zend_fcall_info_init(&callback, 0, &fci, &fcc, nullptr, nullptr) == SUCCESS) {
        while (served < limit && !EG(exception) && same_callback(&callback, &mine.callback)) {
            delivery_report *r = take_report(mine.sink);
            if (!r) {
                break;
            }
            zval argument, result;
            report_array(&argument, *r);
            free(r);
            ZVAL_UNDEF(&result);
            fci.retval = &result;
            fci.params = &argument;
            fci.param_count = 1;
            zend_call_function(&fci, &fcc);
            zval_ptr_dtor(&argument);
            zval_ptr_dtor(&result);
            ++served;
        }
        zend_release_fcall_info_cache(&fcc);
    }
    zval_ptr_dtor(&callback);
    return served;
}

size_t waiting_reports()
{
    pthread_mutex_lock(&reports_mutex);
    const size_t n = mine.sink ? mine.sink->count : 0;
    pthread_mutex_unlock(&reports_mutex);
    return n;
}

// The request's end serves what is ready through Mirvo::poll, run as a shutdown function:
// after the script's own, with PHP's usual handling of an exception it throws.
void serve_at_request_end()
{
    if (mine.served_at_end) {
        return;
    }
    php_shutdown_function_entry entry;
    memset(&entry, 0, sizeof entry);
    zval name;
    ZVAL_STRING(&name, "Mirvo::poll");
    if (zend_fcall_info_init(&name, 0, &entry.fci, &entry.fci_cache, nullptr, nullptr) != SUCCESS) {
        zval_ptr_dtor(&name);
        return;
    }
    // The entry owns the name from here on.
    register_user_shutdown_function("mirvo delivery reports", sizeof "mirvo delivery reports" - 1, &entry);
    mine.served_at_end = true;
}

} // namespace

report_sink *reports_sink_for_message() noexcept
{
    if (!any_callback.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    report_sink *sink = mine.sink;
    if (!sink || Z_ISUNDEF(mine.callback)) {
        return nullptr;
    }
    sink->pending.fetch_add(1);
    return sink;
}

report_sink *reports_sink_for_adopted() noexcept
{
    pthread_mutex_lock(&reports_mutex);
    report_sink *sink = adopting;
    if (sink) {
        sink->pending.fetch_add(1);
    }
    pthread_mutex_unlock(&reports_mutex);
    return sink;
}

// Sets or clears this thread's callback (Mirvo::onDelivery). Clearing drops the reports
// waiting and those still to come for messages queued before.
void reports_set_callback(_zval_struct *callback)
{
    zval_ptr_dtor(&mine.callback);
    ZVAL_UNDEF(&mine.callback);
    if (!callback) {
        if (mine.sink) {
            pthread_mutex_lock(&reports_mutex);
            free_reports(mine.sink->head, mine.sink->tail, mine.sink->count);
            mine.sink->wanted = false;
            if (adopting == mine.sink) {
                adopting = nullptr;
            }
            pthread_mutex_unlock(&reports_mutex);
        }
        return;
    }
    if (!mine.sink) {
        auto *sink = new (std::nothrow) report_sink;
        if (!sink || !init_monotonic_cond(sink->arrived)) {
            delete sink;
            zend_throw_error(nullptr, "mirvo: no memory for delivery reports");
            return;
        }
        pthread_mutex_lock(&reports_mutex);
        if (++numbered == 0) {
            ++numbered;
        }
        sink->number = numbered;
        sink->older = newest;
        if (newest) {
            newest->newer = sink;
        }
        newest = sink;
        pthread_mutex_unlock(&reports_mutex);
        mine.sink = sink;
    }
    any_callback.store(true, std::memory_order_relaxed);
    ZVAL_COPY(&mine.callback, callback);
    pthread_mutex_lock(&reports_mutex);
    mine.sink->wanted = true;
    adopting = mine.sink;
    pthread_mutex_unlock(&reports_mutex);
    serve_at_request_end();
}

// Mirvo::poll: waits up to the timeout for a first report, then serves those waiting.
long reports_poll(double timeout_seconds)
{
    reports_write_log();
    if (!mine.sink || Z_ISUNDEF(mine.callback)) {
        return 0;
    }
    if (std::isnan(timeout_seconds)) {
        timeout_seconds = 0;
    }
    pthread_mutex_lock(&reports_mutex);
    if (mine.sink->count == 0 && timeout_seconds > 0) {
        const timespec deadline = deadline_after(timeout_seconds);
        while (mine.sink->count == 0 &&
               pthread_cond_timedwait(&mine.sink->arrived, &reports_mutex, &deadline) != ETIMEDOUT) {
        }
    }
    const size_t ready = mine.sink->count;
    pthread_mutex_unlock(&reports_mutex);
    const size_t served = serve(ready);
    reports_write_log();
    return static_cast<long>(served);
}

bool reports_flush(double timeout_seconds)
{
    if (std::isnan(timeout_seconds)) {
        timeout_seconds = 0;
    }
    const double until = monotonic_seconds() + std::max(timeout_seconds, 0.0);
    reports_write_log();
    // This thread's messages first, serving their reports as they come.
    while (mine.sink && !Z_ISUNDEF(mine.callback)) {
        serve(SIZE_MAX);
        if (EG(exception)) {
            return false;
        }
        pthread_mutex_lock(&reports_mutex);
        report_sink *sink = mine.sink;
        if (sink->count == 0 && sink->pending == 0) {
            pthread_mutex_unlock(&reports_mutex);
            break;
        }
        bool timed_out = false;
        if (sink->count == 0) {
            const timespec deadline = deadline_after(until - monotonic_seconds());
            timed_out = pthread_cond_timedwait(&sink->arrived, &reports_mutex, &deadline) == ETIMEDOUT;
        }
        pthread_mutex_unlock(&reports_mutex);
        if (timed_out) {
            serve(waiting_reports());
            reports_write_log();
            return EG(exception) ? false : async_flush(0);
        }
    }
    const bool empty = async_flush(std::max(until - monotonic_seconds(), 0.0));
    reports_write_log();
    return empty;
}

void reports_after_fork_in_child() noexcept
{
    pthread_mutex_init(&reports_mutex, nullptr);
    if (report_sink *sink = mine.sink) {
        free_reports(sink->head, sink->tail, sink->count);
        sink->pending = 0;
        init_monotonic_cond(sink->arrived); // the parent's waiters may be recorded in it
    }
    // Other PHP threads are not in the child; their sinks stay as memory only. The parent's
    // backlog is not the child's (spool.h).
    for (report_sink *sink = newest; sink; sink = sink->older) {
        sink->on_disk = 0;
    }
    if (adopting != mine.sink) {
        adopting = nullptr;
    }
    lines_after_fork_in_child();
}

void reports_startup()
{
    static const char *const names[key_count] = {"id", "topic", "url", "status", "curl_errno", "curl_error",
                                                 "attempts", "seconds", "delivered"};
    for (size_t i = 0; i < key_count; ++i) {
        keys[i] = zend_string_init_interned(names[i], strlen(names[i]), 1);
    }
}

// glibc makes a thread's block of the module's thread-local variables at their first use
// there, and ends the process ("cannot allocate memory for thread-local data") when it cannot
// allocate it. A script's first use used to come at its first flush, right after a burst of a
// thread per message had used up an address-space limit; at the request's start it is early.
void reports_request_startup() noexcept
{
    static_cast<void>(*static_cast<volatile bool *>(&mine.served_at_end));
}

void reports_request_shutdown()
{
    zval_ptr_dtor(&mine.callback);
    ZVAL_UNDEF(&mine.callback);
    mine.served_at_end = false;
    if (mine.sink) {
        pthread_mutex_lock(&reports_mutex);
        if (adopting == mine.sink) {
            adopting = nullptr;
        }
        pthread_mutex_unlock(&reports_mutex);
    }
    reports_write_log();
}
