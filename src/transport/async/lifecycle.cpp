// Start, fork, shutdown and giving up of background delivery. The pool starts on the first
// message (ensure_workers) and lives until module shutdown, which waits for the queue within
// mirvo.shutdown_timeout. When the bound runs out, every thread is told to give up: a pool
// worker drops its transfers at the top of its loop and ends (shutdown joins it), a thread
// per message aborts its transfer. Shutdown returns only once no thread of the module is
// inside libcurl or OpenSSL any more, so the exit handlers that follow (OpenSSL's clean-up,
// the destructors of the settings) free nothing under them. What was still queued or in
// flight stays counted as such. Everything here runs under pool_mutex except the joins and
// the frees after the threads are gone.
#include "transport/async/reports.h"
#include "transport/async/threads.h"
#include "module/php_mirvo.h"
#include "module/settings.h"
#include "transport/spool.h"

extern "C" {
#include "ext/standard/info.h"
}

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

thread_stop_function tls_thread_stop = nullptr;

namespace {

// With a spool, what exit leaves undelivered is kept on disk for the next process, so exit
// starts no transfer and waits only this long (or mirvo.shutdown_timeout if shorter) for the
// answers to those in flight. An answer that does not come back in time may still have
// reached the fabric, and the next process sends that message again: short-lived processes
// (recycled PHP-FPM children) in front of a fabric answering in a second or so would each
// leave every message of their last second to be sent twice. Two seconds covers such a
// fabric and still gives a recycled child's slot back soon when the fabric stalls.
constexpr double spool_exit_wait_seconds = 2.0;

// Longest wait of a fork for the workers to reach a point outside libcurl (pool), or for
// every transfer in flight (one thread per message, which has no such point).
constexpr time_t fork_wait_seconds = 10;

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
        record_memory_before_fork();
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
    record_memory_before_fork();
}

void after_fork_in_parent()
{
    record_memory_after_fork_in_parent();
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
    record_memory_after_fork_in_child();
    message_ids_after_fork();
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
    clear_in_child();
    parked = 0;
    pause_requests = 0;
    detached_running = 0;
    detached_waiting = 0;
    if (conds_ready) {
        // Waiters of the parent's threads may be recorded in them.
        conds_ready = init_conds();
    }
    pthread_mutex_unlock(&pool_mutex);
}

} // namespace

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

    conds_ready = init_conds();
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
    async_record *left = unlink_everything();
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
    record_memory_shutdown();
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
