// The memory of message records (record.h's record_memory): 2 MiB chunks cut into blocks of
// 16-byte classes, a freed block kept for the next record of its size, and a thread of its own
// that makes the next chunk ready. Its own lock; held across a fork.
#include "transport/async/record.h"
#include "transport/async/threads.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace {

// Where records live. A burst that outruns delivery keeps every message in memory, so the
// call's cost was largely the kernel handing out fresh 4 KiB pages (about two dozen messages
// each): records are cut from 2 MiB chunks, and a freed record's block is kept for the next
// one of its size, so later bursts touch no fresh pages. The first chunk is left to 4 KiB
// pages, so that a process sending a few messages stays small; past its first 64 KiB, and
// past a quarter of every later chunk, the page-in thread maps and touches the next chunk,
// advised for huge pages, so that the calls find its pages ready (a pool worker did this
// between its rounds, which a burst's TLS handshakes held up for milliseconds). At most
// record_memory_bound bytes of chunks; past it, and for a record over 1 KiB, malloc. Kept
// blocks are not given back to the system: the queue's bound bounds them. Under
// AddressSanitizer and valgrind every record is malloc's, so that they check them.
constexpr size_t chunk_bytes = size_t{2} << 20;
constexpr size_t record_memory_bound = size_t{64} << 20;
constexpr size_t block_unit = 16;
// What of the first chunk (4 KiB pages) a process uses before it asks for huge ones (a few
// hundred messages), and what of a later one.
constexpr size_t first_chunk_use = size_t{64} << 10;
constexpr size_t chunk_use = chunk_bytes / 4;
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
size_t chunks_mapped = 0; // the spare and one being made included
char *spare_chunk = nullptr; // mapped and touched by the page-in thread, not yet cut
bool spare_asked = false;    // for the current chunk
bool current_later = false;  // the current chunk is not the first
// The page-in thread, which maps and touches the spare: started on the first ask, joined at
// shutdown; none in a forked child until it is asked there.
enum class page_in_state { none, running, failed };
page_in_state page_in = page_in_state::none;
pthread_t page_in_thread;
pthread_cond_t page_in_wake = PTHREAD_COND_INITIALIZER;
bool page_in_stop = false;
bool spare_wanted = false;
bool spare_in_making = false;

// A new chunk, aligned to its size (so that the kernel can map it with one huge page);
// nullptr when none could be mapped.
char *map_chunk(bool huge)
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
#ifdef MADV_HUGEPAGE
    if (huge) {
        madvise(aligned, chunk_bytes, MADV_HUGEPAGE);
    }
#else
    (void) huge;
#endif
    return aligned;
}

// Under the lock: the next chunk to cut from, the spare when the page-in thread made one. One
// mapped here stays on 4 KiB pages: the calls fault in only what they use, a page at a time,
// instead of one of them waiting for a whole huge page.
bool next_chunk()
{
    char *chunk = spare_chunk;
    const bool later = chunk || chunks_mapped > 0;
    if (chunk) {
        spare_chunk = nullptr;
    } else if (chunks_mapped * chunk_bytes >= record_memory_bound || !(chunk = map_chunk(false))) {
        return false;
    } else {
        ++chunks_mapped;
    }
    current_later = later;
    chunk_next = chunk;
    chunk_end = chunk + chunk_bytes;
    spare_asked = false;
    return true;
}

void *page_in_main(void *)
{
    pthread_mutex_lock(&record_memory_lock);
    while (!page_in_stop) {
        if (!spare_wanted) {
            pthread_cond_wait(&page_in_wake, &record_memory_lock);
            continue;
        }
        spare_wanted = false;
        if (spare_chunk || (chunks_mapped + 1) * chunk_bytes > record_memory_bound) {
            continue;
        }
        ++chunks_mapped;
        spare_in_making = true;
        pthread_mutex_unlock(&record_memory_lock);
        char *chunk = map_chunk(true);
        if (chunk) {
            // The page faults happen here; with a huge page the first one maps all.
            for (size_t at = 0; at < chunk_bytes; at += 4096) {
                static_cast<volatile char *>(chunk)[at] = 0;
            }
        }
        pthread_mutex_lock(&record_memory_lock);
        spare_in_making = false;
        if (chunk) {
            spare_chunk = chunk;
        } else {
            --chunks_mapped;
        }
    }
    pthread_mutex_unlock(&record_memory_lock);
    return nullptr;
}

// Under the lock: asks the page-in thread for a spare; true when it is to be started.
bool ask_spare()
{
    spare_asked = true;
    spare_wanted = true;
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
            // The rest of a first chunk stays untouched (it costs no memory) once the
            // spare is ready.
            if (spare_chunk && !current_later) {
                next_chunk();
            }
            if (static_cast<size_t>(chunk_end - chunk_next) >= units * block_unit || next_chunk()) {
                block = chunk_next;
                chunk_next += units * block_unit;
                const size_t used = chunk_bytes - static_cast<size_t>(chunk_end - chunk_next);
                if (!spare_asked && used > (current_later ? chunk_use : first_chunk_use)) {
                    start = ask_spare();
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
    // The page-in thread is the parent's, and so is a spare it was making.
    if (spare_in_making) {
        spare_in_making = false;
        --chunks_mapped;
    }
    page_in = page_in_state::none;
    page_in_stop = false;
    spare_wanted = false;
    spare_asked = false;
    pthread_cond_init(&page_in_wake, nullptr);
    pthread_mutex_init(&record_memory_lock, nullptr);
}

