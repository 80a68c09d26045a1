// Owning holders for libcurl's easy handles and header lists, and the settings every
// handle of the module shares.
#pragma once

#include "module/settings.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>

struct curl_easy_deleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;

struct curl_slist_deleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;

// Appends a copy of line; false when libcurl could not allocate it (the list is kept).
inline bool slist_append(curl_slist_ptr &list, const char *line)
{
    curl_slist *grown = curl_slist_append(list.get(), line);
    if (!grown) {
        return false;
    }
    list.release();
    list.reset(grown);
    return true;
}

// Appends NUL-terminated lines packed one after another; false when one could not be
// allocated.
inline bool append_lines(curl_slist_ptr &list, const char *lines, size_t length)
{
    for (const char *line = lines, *end = lines + length; line < end; line += strlen(line) + 1) {
        if (!slist_append(list, line)) {
            return false;
        }
    }
    return true;
}

// A CA bundle (mirvo.cafile or the build's) replaces libcurl's default trust store; nullptr
// keeps the store. libcurl copies the path.
inline void apply_trust(CURL *handle, const char *cafile)
{
    if (cafile) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, cafile);
    }
}

// Accepts and drops a response body.
inline size_t discard_write(char *, size_t size, size_t count, void *)
{
    return size * count;
}
