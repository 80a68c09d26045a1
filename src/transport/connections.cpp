// Per-thread kept easy handles, and the bookkeeping that makes them safe across fork: every
// socket a kept handle opens is known, so a forked child can take its copies out of play
// before anything could write on a TLS connection the parent still uses.
#include "transport/connections.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

struct thread_connections;

// Guards the list of holders and every holder's socket list. Recursive: closing a handle
// calls back into close_socket on the same thread.
pthread_mutex_t registry_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
thread_connections *registry = nullptr;
pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

// Counts the forks this process descends from, as seen in the child; a holder made under
// another value holds handles of the parent.
unsigned long fork_generation = 0;

struct thread_connections {
    CURL *handles[tls_profile_count] = {};
    bool busy[tls_profile_count] = {};
    std::vector<curl_socket_t> sockets; // open sockets of the handles above
    unsigned long generation = 0;
    bool registered = false;
    // Inherited sockets that could not be redirected: the handles must never be closed.
    bool abandoned = false;
    thread_connections *previous = nullptr, *next = nullptr;

    thread_connections() = default;
    thread_connections(const thread_connections &) = delete;
    thread_connections &operator=(const thread_connections &) = delete;

    // With registry_mutex held.
    void close_handles() noexcept;

    // The thread ends (the process, for the main thread; a request thread under ZTS).
    ~thread_connections()
    {
        if (!registered) {
            return;
        }
        pthread_mutex_lock(&registry_mutex);
        close_handles();
        if (previous) {
            previous->next = next;
        } else {
            registry = next;
        }
        if (next) {
            next->previous = previous;
        }
        pthread_mutex_unlock(&registry_mutex);
    }
};

thread_local thread_connections own_connections;

void before_fork()
{
    pthread_mutex_lock(&registry_mutex);
}

void after_fork_in_parent()
{
    pthread_mutex_unlock(&registry_mutex);
}

// Only async-signal-safe calls: the child of a threaded process may find any other lock
// taken. /dev/null replaces each inherited socket under the same number, so whatever
// libcurl later writes while closing those connections (a TLS close_notify) goes nowhere,
// and the parent's connections stay intact.
void after_fork_in_child()
{
    ++fork_generation;
    const int nowhere = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (thread_connections *holder = registry; holder; holder = holder->next) {
        for (curl_socket_t fd : holder->sockets) {
            if (nowhere < 0 || dup3(nowhere, fd, O_CLOEXEC) < 0) {
                holder->abandoned = true;
            }
        }
    }
    if (nowhere >= 0) {
        close(nowhere);
    }
    // A recursive mutex names its owner, the parent's thread: the child cannot unlock it,
    // only start afresh with one that nobody holds.
    registry_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}

void install_fork_handlers()
{
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// A kept connection must not leak into programs the script starts, which would hold it
// open after we close it; libcurl's own socket() call does not ask for close-on-exec.
curl_socket_t open_socket(void *data, curlsocktype, curl_sockaddr *address)
{
    auto *holder = static_cast<thread_connections *>(data);
    const curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) {
        return fd;
    }
    bool tracked = true;
    pthread_mutex_lock(&registry_mutex);
    try {
        holder->sockets.push_back(fd);
    } catch (...) {
        tracked = false;
    }
    pthread_mutex_unlock(&registry_mutex);
    if (!tracked) {
        // An untracked socket could be written on by a forked child.
        close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int close_socket(void *data, curl_socket_t fd)
{
    auto *holder = static_cast<thread_connections *>(data);
    pthread_mutex_lock(&registry_mutex);
    auto &sockets = holder->sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
    pthread_mutex_unlock(&registry_mutex);
    return close(fd);
}

// The socket callbacks, set again for every transfer since a reset clears them. A
// connection keeps the close callback it was made with.
void track_sockets(CURL *handle, thread_connections &holder)
{
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &holder);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &holder);
}

void thread_connections::close_handles() noexcept
{
    for (CURL *&handle : handles) {
        if (handle && !abandoned) {
            // A reset handle has no socket callbacks; its connections are closed through them.
            track_sockets(handle, *this);
            curl_easy_cleanup(handle);
        }
        handle = nullptr;
    }
    if (abandoned) {
        sockets.clear(); // left open: pointing at the parent's peers, never to be written on
        abandoned = false;
    }
}

// This thread's holder, registered, with nothing inherited from a parent process left in it.
thread_connections &this_thread()
{
    thread_connections &holder = own_connections;
    if (!holder.registered) {
        pthread_once(&fork_handlers_once, install_fork_handlers);
        pthread_mutex_lock(&registry_mutex);
        holder.next = registry;
        if (registry) {
            registry->previous = &holder;
        }
        registry = &holder;
        holder.registered = true;
        holder.generation = fork_generation;
        pthread_mutex_unlock(&registry_mutex);
    } else if (holder.generation != fork_generation) {
        pthread_mutex_lock(&registry_mutex);
        holder.close_handles();
        holder.generation = fork_generation;
        pthread_mutex_unlock(&registry_mutex);
    }
    return holder;
}

} // namespace

connection_lease connection_lease::kept(tls_profile profile) noexcept
{
    if (!mirvo_request_settings().keepalive) {
        return fresh();
    }
    const auto slot = static_cast<unsigned>(profile);
    thread_connections &holder = this_thread();
    if (holder.busy[slot]) {
        return fresh();
    }
    CURL *&handle = holder.handles[slot];
    if (!handle) {
        handle = curl_easy_init();
        if (!handle) {
            return connection_lease(nullptr, -1);
        }
    }
    holder.busy[slot] = true;
    track_sockets(handle, holder);
    return connection_lease(handle, static_cast<int>(slot));
}

connection_lease connection_lease::fresh() noexcept
{
    return connection_lease(curl_easy_init(), -1);
}

connection_lease::connection_lease(connection_lease &&other) noexcept : handle_(other.handle_), slot_(other.slot_)
{
    other.handle_ = nullptr;
}

void connection_lease::reset() noexcept
{
    if (!handle_) {
        return;
    }
    if (slot_ < 0) {
        curl_easy_cleanup(handle_);
    } else {
        thread_connections &holder = own_connections;
        curl_easy_reset(handle_);
        holder.busy[slot_] = false;
    }
    handle_ = nullptr;
}

void mirvo_connections_shutdown() noexcept
{
    pthread_mutex_lock(&registry_mutex);
    for (thread_connections *holder = registry; holder; holder = holder->next) {
        holder->close_handles();
    }
    pthread_mutex_unlock(&registry_mutex);
}
