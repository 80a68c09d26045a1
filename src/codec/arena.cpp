// Scratch memory of codec calls and the libavro allocator that uses it.
#include "codec/arena.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <avro/allocation.h>
}

namespace mirvo_codec {

// Sits at the start of each malloc block; the list order is the order in which chunks are filled.
struct arena::chunk_header {
    chunk_header *next;
    size_t size; // usable bytes after the header
};

static constexpr size_t chunk_size = 64 * 1024;
// Keeps the data of every chunk 16-byte aligned.
static constexpr size_t header_size = 16;

static char *chunk_data(void *chunk)
{
    return static_cast<char *>(chunk) + header_size;
}

__thread arena *local_arena = nullptr;

namespace {
// Frees the thread's arena when the thread ends.
struct arena_owner {
    ~arena_owner()
    {
        // With the pointer cleared, a libavro call later in the thread's exit falls back to the C
        // heap.
        delete local_arena;
        local_arena = nullptr;
    }
};
} // namespace

arena &arena::create_local()
{
    // Constructed on a thread's first pass, which registers the cleanup for that thread alone.
    static thread_local arena_owner owner;
    (void)owner;
    local_arena = new arena();
    return *local_arena;
}

arena::~arena()
{
    for (chunk_header *c = first_; c;) {
        chunk_header *next = c->next;
        std::free(c);
        c = next;
    }
}

// Keeps the cached data pointer and size in step with current_. used_ is left to the caller, which
// knows the new position.
void arena::set_current(chunk_header *chunk)
{
    current_ = chunk;
    current_data_ = chunk ? chunk_data(chunk) : nullptr;
    current_size_ = chunk ? chunk->size : 0;
}

// Expects a size already rounded up to 16. It moves on to the following chunk if that is large
// enough, and otherwise links a new one before it. With a 65536-byte chunk next, a request for
// 100000 bytes inserts a chunk of exactly that size and keeps the smaller one behind it.
void *arena::allocate_in_next_chunk(size_t size)
{
    static_assert(sizeof(chunk_header) <= header_size, "chunk header too large");
    chunk_header *next = current_ ? current_->next : first_;
    if (!next || next->size < size) {
        size_t usable = size > chunk_size ? size : chunk_size;
        auto *fresh = static_cast<chunk_header *>(std::malloc(header_size + usable));
        if (!fresh) {
            // Thrown before any field changes, so the arena stays usable.
            throw std::bad_alloc();
        }
        fresh->size = usable;
        fresh->next = next;
        if (current_) {
            current_->next = fresh;
        } else {
            first_ = fresh;
        }
        next = fresh;
    }
    set_current(next);
    used_ = size;
    return current_data_;
}

bool arena::owns(const void *p) const
{
    auto *byte = static_cast<const char *>(p);
    for (chunk_header *c = first_; c; c = c->next) {
        if (byte >= chunk_data(c) && byte < chunk_data(c) + c->size) {
            return true;
        }
    }
    return false;
}

void arena::restore(mark m)
{
    set_current(static_cast<chunk_header *>(m.chunk));
    used_ = m.used;
    // close lowers depth before calling restore, so only the outermost scope trims; inner scopes
    // must not free chunks an outer one still uses.
    if (depth == 0 && first_ && first_->next) {
        // An unusually large schema grew the arena: keep one chunk between calls.
        for (chunk_header *c = first_->next; c;) {
            chunk_header *next = c->next;
            std::free(c);
            c = next;
        }
        first_->next = nullptr;
        // The mark may lie in a chunk just freed; a null current_ makes the next allocation start
        // again at first_.
        if (current_ != first_) {
            set_current(nullptr);
            used_ = 0;
        }
    }
}

void *arena::try_allocate_in_next_chunk(size_t size) noexcept
{
    try {
        return allocate_in_next_chunk(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Frees, growths, a full chunk, and anything outside a scope: kept out of the path that
// building a schema takes on almost every allocation.
static __attribute__((noinline)) void *avro_allocator_rest(void *, void *ptr, size_t osize, size_t nsize)
{
    arena *current = local_arena;
    // Outside a scope this keeps the plain realloc and free contract.
    if (!current || !current->depth) {
        if (nsize == 0) {
            std::free(ptr);
            return nullptr;
        }
        return std::realloc(ptr, nsize);
    }
    arena &a = *current;
    bool in_arena = ptr && a.owns(ptr);
    if (nsize == 0) {
        // Arena blocks are not freed singly; their space returns when the scope closes.
        if (!in_arena) {
            std::free(ptr);
        }
        return nullptr;
    }
    // A block that came from the C heap stays there when resized, so its owner can still free it
    // after the scope.
    if (ptr && !in_arena) {
        return std::realloc(ptr, nsize);
    }
    void *fresh = a.try_allocate(nsize);
    if (fresh && ptr) {
        // Growing 24 bytes to 40 takes a new 48-byte slot and copies 24. If no memory is left, the
        // old block is untouched and null is returned, as with realloc.
        std::memcpy(fresh, ptr, osize < nsize ? osize : nsize);
    }
    return fresh;
}

static void *avro_arena_allocator(void *user_data, void *ptr, size_t osize, size_t nsize)
{
    arena *current = local_arena;
    // Only a fresh, non-empty allocation inside a scope takes the short path.
    if (!ptr && nsize && current && current->depth) {
        if (void *fresh = current->allocate_here(nsize)) {
            return fresh;
        }
    }
    return avro_allocator_rest(user_data, ptr, osize, nsize);
}

void install_avro_allocator()
{
    // The static initialiser runs once per process, even with several threads; the comma
    // expression supplies a value because the setter returns none.
    static const bool installed = (avro_set_allocator(avro_arena_allocator, nullptr), true);
    (void)installed;
}

} // namespace mirvo_codec
