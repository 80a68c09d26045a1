// Worker threads of sendAsync and the module's transport start-up and shut-down. A worker
// owns its record outright and touches nothing of PHP; the only shared state is the count
// of workers still running, which shutdown waits on before libcurl's global clean-up.
#include "transport/async_worker.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

namespace {

// pthread primitives rather than std ones: the fork handlers and a worker's last steps
// run where no C++ exception may be thrown.
pthread_mutex_t workers_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t workers_idle;
bool workers_idle_ready = false;
size_t workers_running = 0;

// Longest wait at shutdown for transfers still in flight (a stalled peer may hold one for
// as long as libcurl's own time-outs allow).
constexpr time_t shutdown_wait_seconds = 30;

// A worker's stack holds libcurl's and OpenSSL's frames only; a small stack keeps
// thousands of workers cheap, and glibc reuses freed stacks of this size.
constexpr size_t worker_stack_size = 256 * 1024;

void worker_finished()
{
    pthread_mutex_lock(&workers_mutex);
    if (--workers_running == 0) {
        pthread_cond_broadcast(&workers_idle);
    }
    pthread_mutex_unlock(&workers_mutex);
}

// A forked child has none of the parent's workers (fork copies only the calling thread), so
// its count starts at zero; holding the lock across fork keeps the child's copy consistent.
void before_fork()
{
    pthread_mutex_lock(&workers_mutex);
}

void after_fork_in_parent()
{
    pthread_mutex_unlock(&workers_mutex);
}

void after_fork_in_child()
{
    workers_running = 0;
    pthread_mutex_unlock(&workers_mutex);
}

void *worker_main(void *argument)
{
    std::unique_ptr<mirvo_request> request(static_cast<mirvo_request *>(argument));
    perform_transfer(*request, nullptr);
    request.reset();
    worker_finished();
    return nullptr;
}

} // namespace

bool start_async_transfer(std::unique_ptr<mirvo_request> request) noexcept
{
    if (!workers_idle_ready) {
        return false;
    }
    pthread_mutex_lock(&workers_mutex);
    ++workers_running;
    pthread_mutex_unlock(&workers_mutex);

    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, worker_stack_size);
        pthread_t thread;
        started = pthread_create(&thread, &attributes, worker_main, request.get()) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        worker_finished();
        return false;
    }
    request.release(); // the worker frees it
    return true;
}

void mirvo_transport_startup()
{
    // Once per process: the library stays loaded (below), and with it what an earlier
    // load set up.
    static bool process_setup_done = false;
    if (process_setup_done) {
        return;
    }
    process_setup_done = true;

    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) == 0) {
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        workers_idle_ready = pthread_cond_init(&workers_idle, &attributes) == 0;
        pthread_condattr_destroy(&attributes);
    }
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

    // A worker still runs code of this library after it has counted itself out, and one
    // that outlives the shutdown wait runs much longer: the library must never be unmapped,
    // so it is pinned for the life of the process.
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&worker_main), &self) && self.dli_fname) {
        dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

void mirvo_transport_shutdown()
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += shutdown_wait_seconds;

    pthread_mutex_lock(&workers_mutex);
    while (workers_running > 0 && workers_idle_ready) {
        if (pthread_cond_timedwait(&workers_idle, &workers_mutex, &deadline) != 0) {
            break; // ETIMEDOUT
        }
    }
    const bool idle = workers_running == 0;
    pthread_mutex_unlock(&workers_mutex);

    // libcurl's global state must outlive every transfer that still uses it.
    if (idle) {
        curl_global_cleanup();
    }
}
