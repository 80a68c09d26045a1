// The memory of message records (record.h's record_memory): 2 MiB chunks cut into blocks of
// 16-byte classes, a freed block kept for the next record of its size, and a thread of its own
// that brings in the pages the next records will use. Its own lock; held across a fork.
#include "transport/async/record.h"
#include "transport/async/threads.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace {

// Where records live. A burst that outruns delivery keeps every message in memory, so the
// call's cost was largely the kernel handing out fresh 4 KiB pages (about two dozen messages
// each): records are cut from 2 MiB chunks, and a freed record's block is kept for the next
// one of its size, so later bursts touch no fresh pages. Past a process's first 64 KiB of
// records (a process sending a few hundred messages starts nothing), the page-in thread
// brings in the pages ahead of the calls, 64 KiB at a time and up to 256 KiB ahead, and maps
// the next chunk before the current one runs out, so that a call seldom waits for a fresh page
// (one waiting for a huge page, or a worker doing this between its rounds, came too late: the
// kernel took 2-3 ms for a huge page here, during which a burst makes about 10,000 calls). At
// most record_memory_bound bytes of chunks; past it, and for a record over 1 KiB, malloc. Kept
// blocks are not given back to the system: the queue's bound bounds them. Under
// AddressSanitizer and valgrind every record is malloc's, so that they check them.
constexpr size_t chunk_bytes = size_t{2} << 20;
constexpr size_t record_memory_bound = size_t{64} << 20;
constexpr size_t block_unit = 16;
constexpr size_t page_bytes = 4096;
// What of its first chunk a process uses before the page-in thread starts.
constexpr size_t first_chunk_use = size_t{64} << 10;
// How far ahead of the calls pages are brought in, in steps of populate_step (a step's faults
// take about 30 us, short enough for the calls not to catch up meanwhile); the next chunk is
// mapped once the current one has less than spare_lead left.
constexpr size_t ready_ahead = size_t{256} << 10;
constexpr size_t populate_step = size_t{64} << 10;
constexpr size_t spare_lead = chunk_bytes / 2;
constexpr size_t page_in_stack_size = size_t{64} << 10;
constexpr size_t block_classes = 64; // blocks of 16 … 1,024 bytes
// Before each block: its size in units, or from_malloc.
constexpr uint64_t from_malloc = ~uint64_t{0};
constexpr size_t block_prefix = sizeof(uint64_t);

struct free_block {
    free_block *next;
};
// Guards all below.
pthread_mutex_t record_memory_lock = PTHREAD_MUTEX_INITIALIZER;
free_block *kept_blocks[block_classes + 1];
char *chunk_next = nullptr, *chunk_end = nullptr;
char *ready_end = nullptr;   // of the current chunk: pages below it are in or being brought in
size_t chunks_mapped = 0;    // the spare and one being mapped included
char *spare_chunk = nullptr; // mapped by the page-in thread, not yet cut
char *spare_ready_end = nullptr;
bool helped = false; // the calls have used enough to have the page-in thread's help
// The page-in thread: started on the first ask, joined at shutdown; none in a forked child
// until it is asked there.
enum class page_in_state { none, running, failed };
page_in_state page_in = page_in_state::none;
pthread_t page_in_thread;
pthread_cond_t page_in_wake = PTHREAD_COND_INITIALIZER;
bool page_in_stop = false;
bool page_in_asked = false; // since it last looked for work
bool spare_in_making = false;
// False once the kernel turned MADV_POPULATE_WRITE down (before 5.14): then the calls fault
// their pages in themselves, and a spare is touched before it is handed over.
bool can_populate = true;

char *page_floor(char *p)
{
    return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{page_bytes - 1});
}

// Brings in [from, from + n) writable without writing: the calls may be cutting records there.
bool populate(char *from, size_t n)
{
#ifdef MADV_POPULATE_WRITE
    return madvise(from, n, MADV_POPULATE_WRITE) == 0;
#else
    (void) from;
    (void) n;
    return false;
#endif
}

// A new chunk, aligned to its size; nullptr when none could be mapped.
char *map_chunk()
{
    void *mapped = mmap(nullptr, 2 * chunk_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    char *start = static_cast<char *>(mapped);
    char *aligned = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(start) + chunk_bytes - 1) & ~(chunk_bytes - 1));
    if (aligned > start) {
        munmap(start, static_cast<size_t>(aligned - start));
    }
    munmap(aligned + chunk_bytes, static_cast<size_t>(start + 2 * chunk_bytes - (aligned + chunk_bytes)));
    return aligned;
}

// Under the lock: the next chunk to cut from, the spare when the page-in thread made one.
bool next_chunk()
{
    char *chunk = spare_chunk;
    char *ready = spare_ready_end;
    if (chunk) {
        spare_chunk = spare_ready_end = nullptr;
    } else if (chunks_mapped * chunk_bytes >= record_memory_bound || !(chunk = map_chunk())) {
        return false;
    } else {
        ++chunks_mapped;
        ready = chunk;
    }
    chunk_next = chunk;
    chunk_end = chunk + chunk_bytes;
    ready_end = ready;
    return true;
}

// Under the lock: what the page-in thread has to do. It brings pages in up to ready_ahead;
// the calls ask again once less than lead is left, so that one ask is worth a few steps.
bool ahead_wanted(size_t lead)
{
    return can_populate && ready_end < chunk_end &&
           (ready_end <= chunk_next || static_cast<size_t>(ready_end - chunk_next) < lead);
}

bool spare_wanted()
{
    return !spare_chunk && static_cast<size_t>(chunk_end - chunk_next) < spare_lead &&
           (chunks_mapped + 1) * chunk_bytes <= record_memory_bound;
}

void *page_in_main(void *)
{
    pthread_mutex_lock(&record_memory_lock);
    while (!page_in_stop) {
        if (ahead_wanted(ready_ahead)) {
            char *from = std::max(ready_end, page_floor(chunk_next));
            char *to = from + std::min(populate_step, static_cast<size_t>(chunk_end - from));
            ready_end = to;
            pthread_mutex_unlock(&record_memory_lock);
            const bool done = populate(from, static_cast<size_t>(to - from));
            pthread_mutex_lock(&record_memory_lock);
            can_populate = can_populate && done;
            continue;
        }
        if (spare_wanted()) {
            ++chunks_mapped;
            spare_in_making = true;
            pthread_mutex_unlock(&record_memory_lock);
            char *chunk = map_chunk();
            size_t ready = 0;
            if (chunk) {
                // Nobody cuts from it yet: without populate, plain writes fault it in whole.
                ready = ready_ahead;
                if (!populate(chunk, ready)) {
                    for (size_t at = 0; at < chunk_bytes; at += page_bytes) {
                        static_cast<volatile char *>(chunk)[at] = 0;
                    }
                    ready = chunk_bytes;
                }
            }
            pthread_mutex_lock(&record_memory_lock);
            spare_in_making = false;
            if (chunk) {
                spare_chunk = chunk;
                spare_ready_end = chunk + ready;
            } else {
                --chunks_mapped;
            }
            continue;
        }
        page_in_asked = false;
        pthread_cond_wait(&page_in_wake, &record_memory_lock);
    }
    pthread_mutex_unlock(&record_memory_lock);
    return nullptr;
}

// Under the lock, after a block was cut: asks the page-in thread for what the next calls need;
// true when it is to be started.
bool ask_page_in()
{
    if (page_in_asked || !(ahead_wanted(ready_ahead / 2) || spare_wanted())) {
        return false;
    }
    page_in_asked = true;
    if (page_in == page_in_state::running) {
        pthread_cond_signal(&page_in_wake);
    } else if (page_in == page_in_state::none) {
        page_in = page_in_state::running;
        return true;
    }
    return false;
}

void *block_from_malloc(size_t size)
{
    auto *block = static_cast<uint64_t *>(malloc(block_prefix + size));
    if (!block) {
        return nullptr;
    }
    *block = from_malloc;
    return block + 1;
}

} // namespace

void *record_memory(size_t size) noexcept
{
    const size_t units = (block_prefix + size + block_unit - 1) / block_unit;
#if defined(__SANITIZE_ADDRESS__)
    const bool checked = true;
#elif defined(RUNNING_ON_VALGRIND)
    const bool checked = RUNNING_ON_VALGRIND;
#else
    const bool checked = false;
#endif
    if (units <= block_classes && !checked) {
        char *block = nullptr;
        bool start = false;
        pthread_mutex_lock(&record_memory_lock);
        if (free_block *kept = kept_blocks[units]) {
            kept_blocks[units] = kept->next;
            block = reinterpret_cast<char *>(kept);
        } else {
            if (static_cast<size_t>(chunk_end - chunk_next) >= units * block_unit || next_chunk()) {
                block = chunk_next;
                chunk_next += units * block_unit;
                helped = helped || chunks_mapped > 1 ||
                         chunk_bytes - static_cast<size_t>(chunk_end - chunk_next) > first_chunk_use;
                if (helped) {
                    start = ask_page_in();
                }
            }
        }
        pthread_mutex_unlock(&record_memory_lock);
        if (start && !start_thread(page_in_main, nullptr, page_in_stack_size, &page_in_thread)) {
            pthread_mutex_lock(&record_memory_lock);
            page_in = page_in_state::failed; // the calls fault their pages in themselves
            pthread_mutex_unlock(&record_memory_lock);
        }
        if (block) {
            *reinterpret_cast<uint64_t *>(block) = units;
            return block + block_prefix;
        }
    }
    return block_from_malloc(size);
}

void free_record_memory(void *memory) noexcept
{
    char *block = static_cast<char *>(memory) - block_prefix;
    const uint64_t units = *reinterpret_cast<uint64_t *>(block);
    if (units == from_malloc) {
        free(block);
        return;
    }
    auto *kept = reinterpret_cast<free_block *>(block);
    pthread_mutex_lock(&record_memory_lock);
    kept->next = kept_blocks[units];
    kept_blocks[units] = kept;
    pthread_mutex_unlock(&record_memory_lock);
}

void record_memory_shutdown() noexcept
{
    pthread_mutex_lock(&record_memory_lock);
    const bool running = page_in == page_in_state::running;
    page_in_stop = true;
    pthread_cond_signal(&page_in_wake);
    pthread_mutex_unlock(&record_memory_lock);
    if (running) {
        pthread_join(page_in_thread, nullptr);
    }
    pthread_mutex_lock(&record_memory_lock);
    page_in = page_in_state::none; // a server that loads the module again starts another
    page_in_stop = false;
    page_in_asked = false; // an ask the stopped thread took but did not finish
    pthread_mutex_unlock(&record_memory_lock);
}

void record_memory_before_fork() noexcept
{
    pthread_mutex_lock(&record_memory_lock);
}

void record_memory_after_fork_in_parent() noexcept
{
    pthread_mutex_unlock(&record_memory_lock);
}

void record_memory_after_fork_in_child() noexcept
{
    // The page-in thread is the parent's, and so is a spare it was mapping; the pages it was
    // bringing in the child faults in itself.
    if (spare_in_making) {
        spare_in_making = false;
        --chunks_mapped;
    }
    page_in = page_in_state::none;
    page_in_stop = false;
    page_in_asked = false;
    pthread_cond_init(&page_in_wake, nullptr);
    pthread_mutex_init(&record_memory_lock, nullptr);
}

