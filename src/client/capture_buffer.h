// Growable byte buffer in request memory that receives response bodies and traces.
#pragma once

#include <cstddef>
#include <cstdint>

struct capture_buffer {
    char *data;        // null while the buffer has never been written since it was emptied
    uint64_t length;   // bytes held
    uint64_t capacity; // usable bytes; the allocation is capacity + 1
};

void capture_append(capture_buffer *buffer, const char *bytes, size_t n);
void capture_release(capture_buffer *buffer);
// Gives back the room kept for growth. A block of PHP's allocator shrinks in place only when
// it stays huge (2 MiB and more); a smaller one moves, which may need a new chunk.
void capture_fit(capture_buffer *buffer);
