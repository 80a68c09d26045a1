// The capture buffer's growth rule: 78 usable bytes for a small first append, then 128 bytes
// of slack at each growth, so a trace made of many small pieces rarely reallocates. One byte
// always stays free after the data for a terminating zero.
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
            buffer->capacity = new_length + 128;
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
