// The threads of background delivery, shared by the units that start, drive, park and end
// them: pool workers (workers.cpp), threads per message (detached.cpp), and lifecycle.cpp.
// Membership (the lists and counts below) is guarded by pool_mutex (queue.h); a worker's
// transfer slots and sockets belong to that worker alone.
#pragma once

#include "transport/async/queue.h"
#include "transport/async/record.h"
#include "transport/async/reports.h"
#include "transport/retry.h"
#include "transport/transfer.h"

#include <pthread.h>

#include <cstddef>
#include <vector>

// Transfers one worker keeps in flight. Over HTTP/1.1 each needs a connection of its own:
// 16 at first, more only when answers take long against the worker's own time per message
// (a fabric far away: up to 128, the 256 in flight per process a PHP user would give
// curl_multi); a fast fabric is kept busy by 16, and more would only cost handshakes and
// memory. Over HTTP/2 they are streams on the worker's one connection: up to 128.
constexpr size_t base_transfers = 16;
constexpr size_t http1_transfers = 128;
constexpr size_t multiplexed_transfers = 128;
constexpr size_t transfers_per_worker = multiplexed_transfers; // slots
// Connections one worker keeps, busy and idle.
constexpr size_t max_connections = http1_transfers;

// A worker's measure of its fabric's pace, over windows of a fraction of a second: the
// least wait for an answer (the round trip with little of the queueing its own requests
// cause) and its own busy time per answer. Enough in flight to cover a round trip at that
// rate keeps the worker busy; more only waits. A wait that grows as the limit does is a
// busy fabric, not a far one: the limit goes back down.
struct transfer_pace {
    double window_started = 0; // monotonic seconds
    double idle = 0;           // seconds in curl_multi_poll within the window
    size_t answers = 0;        // within the window
    double least_wait = -1, last_least_wait = -1; // this window's and the last one's; -1: none
    double lowest_wait = -1;    // the least of the windows', slowly forgotten
    double busy_per_answer = 0; // smoothed over windows; 0 until the first window ends
    unsigned hold = 0;          // windows left before the limit may grow again
    size_t http1_limit = base_transfers;
};

struct transfer_slot {
    answer_start answer; // of its current attempt
    curl_easy_ptr handle; // kept from one transfer to the next
    async_record *record = nullptr;
    mirvo_request request;
    char errors[CURL_ERROR_SIZE];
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
    transfer_pace pace;
    transfer_slot slots[transfers_per_worker];
    size_t free_slots[transfers_per_worker];
    size_t free_count = transfers_per_worker;
    // The sockets its connections use, so that a forked child can close its copies
    // without touching their TLS state. Only the worker changes them, never while parked.
    int sockets[max_connections];
    size_t socket_count = 0;
    int wakeup[2] = {-1, -1}; // the multi handle's wake-up pair, when it could be found
};

// One thread per message, while it may be woken: its own multi handle.
struct detached_transfer {
    CURLM *multi = nullptr;
    detached_transfer *previous = nullptr, *next = nullptr;
};

extern std::vector<pool_worker *> workers; // started pool workers, until shutdown joins them
extern size_t workers_ended;
extern size_t parked;
extern unsigned pause_requests;
// Workers a forked child inherited as memory only; kept reachable, never used.
extern pool_worker *abandoned;
extern size_t detached_running;
extern size_t detached_waiting; // of those, between two attempts
extern detached_transfer *detached_list;

// OpenSSL keeps per-thread state that it frees only when the thread has ended. A thread
// counts itself out before that, so a process that exits right after the shutdown wait
// could still find the state of a thread that is ending; freeing it first closes the gap.
// Looked up at run time: libcurl may be built on another TLS library.
using thread_stop_function = void (*)();
extern thread_stop_function tls_thread_stop;

// Held: starts the missing workers; false when none runs.
bool ensure_workers();
// Held: wakes one worker that waits with room for more.
void wake_one_worker();
// Held: wakes every worker (a fork, shutdown).
void wake_all_workers();
// Held: wakes every thread per message inside a transfer.
void wake_detached();
// Held: starts a thread for the record; false when it could not (the record is the caller's).
bool start_detached(async_record *record);
// A thread that takes no signal; joinable when `joinable` is given.
bool start_thread(void *(*main)(void *), void *argument, size_t stack_size, pthread_t *joinable);
// Sets up a handle for the record's POST; false when something could not be allocated.
// owner: the pool worker (its sockets are tracked, HTTP/2 offered), nullptr for a thread per
// message.
bool prepare(CURL *handle, mirvo_request &request, const async_record &record, pool_worker *owner,
             answer_start &answer);
void *pool_main(void *argument);
