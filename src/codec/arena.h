// Per-thread scratch memory for one codec call: the parsed schema (our tree and libavro's)
// lives here and is dropped as a whole when the call ends.
#pragma once

#include <cstddef>
#include <new>

namespace mirvo_codec {

// A bump allocator whose chunks are kept for the next call. Scopes nest (a user error
// handler may call the codec again from inside a warning), so each scope restores the
// position it found instead of clearing the arena.
class arena;

// Reached on every libavro allocation: the initial-exec model makes it a load from the
// thread pointer rather than a __tls_get_addr call, and one pointer fits the static TLS
// reserve that glibc keeps for libraries loaded at run time.
extern __thread arena *local_arena __attribute__((tls_model("initial-exec")));

class arena {
public:
    struct mark {
        void *chunk;
        size_t used;
    };

    static arena &local() { return local_arena ? *local_arena : create_local(); }
    arena() = default;
    ~arena();
    arena(const arena &) = delete;
    arena &operator=(const arena &) = delete;

    void *allocate(size_t size)
    {
        size = (size + 15) & ~size_t(15);
        if (current_data_ && used_ + size <= current_size_) {
            void *p = current_data_ + used_;
            used_ += size;
            return p;
        }
        return allocate_in_next_chunk(size);
    }
    // The room left in the current chunk only, or a null pointer.
    void *allocate_here(size_t size) noexcept
    {
        size = (size + 15) & ~size_t(15);
        if (current_data_ && used_ + size <= current_size_) {
            void *p = current_data_ + used_;
            used_ += size;
            return p;
        }
        return nullptr;
    }
    // As allocate, but a null pointer instead of std::bad_alloc: for C callers.
    void *try_allocate(size_t size) noexcept
    {
        void *p = allocate_here(size);
        return p ? p : try_allocate_in_next_chunk((size + 15) & ~size_t(15));
    }
    bool owns(const void *p) const;
    mark position() const { return {current_, used_}; }
    void restore(mark m);
    unsigned depth = 0; // open scopes on this thread

private:
    static arena &create_local();
    void *allocate_in_next_chunk(size_t size);
    void *try_allocate_in_next_chunk(size_t size) noexcept;
    struct chunk_header;
    void set_current(chunk_header *chunk);
    chunk_header *first_ = nullptr;
    chunk_header *current_ = nullptr;
    char *current_data_ = nullptr; // of current_, cached for the inline path
    size_t current_size_ = 0;
    size_t used_ = 0;
};

// Routes libavro's allocations into the arena while a scope is open on this thread, and to
// the C heap otherwise (the same calls as libavro's own allocator, so memory that another
// user of the library allocated before is released correctly).
void install_avro_allocator();

class arena_scope {
public:
    arena_scope() : arena_(arena::local()), mark_(arena_.position()) { ++arena_.depth; }
    ~arena_scope() { close(); }
    arena_scope(const arena_scope &) = delete;
    arena_scope &operator=(const arena_scope &) = delete;

    // Also called from the bailout path, where the destructor does not run.
    void close()
    {
        if (open_) {
            open_ = false;
            --arena_.depth;
            arena_.restore(mark_);
        }
    }

private:
    arena &arena_;
    arena::mark mark_;
    bool open_ = true;
};

// Default-initialised: the types made here initialise their members themselves, which the
// compiler writes as plain stores rather than a block fill (slow to start for a few words).
template <typename T> T *arena_new()
{
    return new (arena::local().allocate(sizeof(T))) T;
}

template <typename T> T *arena_array(size_t count)
{
    T *items = static_cast<T *>(arena::local().allocate(sizeof(T) * (count ? count : 1)));
    for (size_t i = 0; i < count; i++) {
        new (&items[i]) T();
    }
    return items;
}

} // namespace mirvo_codec
