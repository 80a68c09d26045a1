// Owning holders for libcurl's easy handles and header lists, and the settings every
// handle of the module shares.
#pragma once

#include <curl/curl.h>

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

// A build for the local test fabric names the CA that signed its certificates; other
// builds leave libcurl's default trust store in place.
inline void apply_build_trust(CURL *handle)
{
#ifdef MIRVO_CAFILE
    curl_easy_setopt(handle, CURLOPT_CAINFO, MIRVO_CAFILE);
#else
    (void) handle;
#endif
}

// Accepts and drops a response body.
inline size_t discard_write(char *, size_t size, size_t count, void *)
{
    return size * count;
}
