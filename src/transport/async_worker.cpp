// Worker threads of sendAsync and the module's transport start-up and shut-down. A worker
// owns its record outright and touches nothing of PHP; the only shared state is the count
// of workers still running, which shutdown waits on before libcurl's global clean-up.
#include "transport/async_worker.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// pthread primitives rather than std ones: the fork handlers and a worker's last steps
// run where no C++ exception may be thrown.
pthread_mutex_t workers_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t workers_idle;
bool workers_idle_ready = false;
size_t workers_running = 0;

// Longest waits for transfers still in flight (a stalled peer may hold one for as long as
// libcurl's own time-outs allow), at shutdown and at fork.
constexpr time_t shutdown_wait_seconds = 30;
constexpr time_t fork_wait_seconds = 10;

// A worker's stack holds libcurl's and OpenSSL's frames only: at most 16 KiB on every path
// measured (TLS failures, resets, large bodies, name lookup). Small stacks come back from
// glibc's cache of freed stacks (40 MiB) instead of new mappings, which would take the
// process's memory-map lock that a burst of busy workers holds most of the time.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t worker_stack_size = 512 * 1024; // instrumented frames are several times larger
#else
constexpr size_t worker_stack_size = 64 * 1024;
#endif

// Workers give way to the script's thread, which otherwise waits behind its own burst of
// workers for the CPU; they still get their share when the machine is busy.
constexpr int worker_nice_increment = 10;

void lower_own_priority()
{
    const auto self = static_cast<id_t>(syscall(SYS_gettid)); // Linux: nice is per thread
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (errno == 0) {
        setpriority(PRIO_PROCESS, self, std::min(nice + worker_nice_increment, 19));
    }
}

// OpenSSL keeps per-thread state that it frees only when the thread has ended. A worker
// counts itself out before that, so a process that exits right after the shutdown wait
// could still find the state of a worker that is ending; freeing it first closes the gap.
// Looked up at run time: libcurl may be built on another TLS library.
using thread_stop_function = void (*)();
thread_stop_function tls_thread_stop = nullptr;

void worker_finished()
{
    pthread_mutex_lock(&workers_mutex);
    if (--workers_running == 0) {
        pthread_cond_broadcast(&workers_idle);
    }
    pthread_mutex_unlock(&workers_mutex);
}

// With workers_mutex held: waits until no worker runs or the time is up; true when idle.
bool wait_until_idle(time_t seconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    while (workers_running > 0 && workers_idle_ready) {
        if (pthread_cond_timedwait(&workers_idle, &workers_mutex, &deadline) != 0) {
            break; // ETIMEDOUT
        }
    }
    return workers_running == 0;
}

// fork copies only the calling thread. A worker may hold one of libcurl's or OpenSSL's
// locks at that instant, and the child would find it locked for ever (its first TLS
// handshake hangs), so fork waits for the workers in flight first. The child has none of
// them: its count starts at zero. Holding the lock across fork keeps that copy consistent.
void before_fork()
{
    pthread_mutex_lock(&workers_mutex);
    wait_until_idle(fork_wait_seconds);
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
    lower_own_priority();
    perform_transfer(*request, nullptr);
    request.reset();
    if (tls_thread_stop) {
        tls_thread_stop();
    }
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

    if (void *crypto = dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD)) {
        tls_thread_stop = reinterpret_cast<thread_stop_function>(dlsym(crypto, "OPENSSL_thread_stop"));
    }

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
    pthread_mutex_lock(&workers_mutex);
    const bool idle = wait_until_idle(shutdown_wait_seconds);
    pthread_mutex_unlock(&workers_mutex);

    // libcurl's global state must outlive every transfer that still uses it.
    if (idle) {
        curl_global_cleanup();
    }
}

void mirvo_transport_info()
{
}
