// The capture buffer's growth rule: 78 usable bytes for a small first append, then by half
// again (at least 128 bytes of slack), so a trace made of many small pieces rarely
// reallocates and a large body is copied a few times only. One byte always stays free after
// the data for a terminating zero.
#include "module/php_mirvo.h"

#include <cstring>

void capture_append(capture_buffer *buffer, const char *bytes, size_t n)
{
    uint64_t new_length;
    if (!buffer->data) {
        buffer->length = 0;
        new_length = n;
        buffer->capacity = n < 78 ? 78 : n + 128;
        buffer->data = static_cast<char *>(emalloc(buffer->capacity + 1));
    } else {
        new_length = buffer->length + n;
        if (new_length >= buffer->capacity) {
            // By half again at least: a body arrives in pieces of 16 KiB, and growing by one
            // piece at a time copies all of it again wherever realloc cannot extend in place
            // (the system allocator of sanitizer runs: 3,200 copies for a 50 MB answer).
            const uint64_t grown = buffer->capacity + buffer->capacity / 2;
            buffer->capacity = new_length + 128 > grown ? new_length + 128 : grown;
            buffer->data = static_cast<char *>(erealloc(buffer->data, buffer->capacity + 1));
        }
    }
    if (n) {
        memcpy(buffer->data + buffer->length, bytes, n);
    }
    buffer->length = new_length;
}

void capture_release(capture_buffer *buffer)
{
    if (buffer->data) {
        efree(buffer->data);
        buffer->data = nullptr;
    }
    buffer->length = 0;
    buffer->capacity = 0;
}

void capture_fit(capture_buffer *buffer)
{
    if (buffer->data && buffer->capacity > buffer->length + 128) {
        buffer->capacity = buffer->length + 128;
        buffer->data = static_cast<char *>(erealloc(buffer->data, buffer->capacity + 1));
    }
}
