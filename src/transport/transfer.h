// The transfer record, the set-up every fabric POST shares, and the synchronous transfer on
// the script's thread with its kept easy handle (background delivery: transport/async/).
#pragma once

#include "module/php_mirvo.h"
#include "transport/curl_holders.h"

#include <string>

// What one POST needs. The body is borrowed: the caller's string (send) or the background
// record's bytes, which outlive the transfer.
struct mirvo_request {
    mirvo_object *owner = nullptr; // synchronous transfers only
    const char *body = nullptr;
    size_t body_length = 0;
    curl_slist_ptr header_list;
    std::string url;
    long status = -1;
    bool debug = false;
    long ssl_checks = 0;
    // The CA bundle to trust, nullptr = libcurl's store: the request's (synchronous) or the
    // record's copy of it (background), never a thread's settings read from a worker.
    const char *cafile = nullptr;
    double timeout_seconds = 0; // the whole transfer, 0 = no limit
};

// Statistics of a synchronous transfer, read from the handle before it is released; the
// PHP array is built from them once no libcurl object is left alive.
struct transfer_info {
    bool have_handle = false;
    bool debug = false;
    std::string content_type;
    bool have_content_type = false;
    long http_code = -1;
    std::string url;
    long header_size = 0, request_size = 0, filetime = -1, ssl_verify_result = 0, redirect_count = 0;
    double total_time = 0, namelookup_time = 0, connect_time = 0, pretransfer_time = 0;
    double size_upload = 0, size_download = 0, speed_download = 0, speed_upload = 0;
    double download_content_length = -1, upload_content_length = -1;
    double starttransfer_time = 0, redirect_time = 0;
    // libcurl's result and its reason (its error buffer's detail when it gave one); 0 and "" on success.
    long curl_errno = 0;
    std::string curl_error;
    // The capture stopped because the next allocation would pass memory_limit.
    bool memory_exhausted = false;
    size_t wanted_bytes = 0;
};

// Sets everything of one fabric POST that does not depend on who reads the answer: URL,
// header lines, body, TLS checks and trust, protocol. The request must outlive the transfer.
void configure_post(CURL *handle, const mirvo_request &request);

// The statistics of a finished transfer on handle, and its outcome: code is what
// curl_easy_perform returned, error_buffer libcurl's CURLOPT_ERRORBUFFER.
void read_transfer_info(CURL *handle, CURLcode code, const char *error_buffer, transfer_info &info);

// Carries out a synchronous transfer on this thread's kept connection: fills the owner's
// capture buffers and info. Never throws.
void perform_transfer(mirvo_request &request, transfer_info &info) noexcept;

// The time limit of a client's transfer: its __timeout, or when that is null the setting
// (mirvo.async_timeout for sendAsync, else mirvo.timeout); 0 = none. A negative or NaN
// __timeout warns and the setting applies. False when reading or warning threw.
bool client_time_limit(zend_object *client, bool async, double &seconds);

// Stores the response-information array of a synchronous transfer in the owner,
// replacing the earlier one.
void store_response_info(mirvo_object *owner, const transfer_info &info);
