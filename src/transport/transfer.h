// The transfer record and the worker that carries out one HTTP POST, on the script's thread
// with its kept easy handle (send) or on a detached worker thread with one of its own (sendAsync).
#pragma once

#include "module/php_mirvo.h"
#include "transport/curl_holders.h"

#include <string>

// What the worker needs for one POST. An asynchronous record owns everything it points to
// (body_copy, header_list, url) and never points into PHP memory.
struct mirvo_request {
    mirvo_object *owner = nullptr; // synchronous mode only
    const char *body = nullptr;    // borrowed (sync) or body_copy's bytes (async)
    size_t body_length = 0;
    std::string body_copy;
    curl_slist_ptr header_list;
    std::string url;
    long status = -1;
    bool debug = false;
    bool async = false;
    long ssl_checks = 0;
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
    // The capture stopped because the next allocation would pass memory_limit.
    bool memory_exhausted = false;
    size_t wanted_bytes = 0;
};

// Sets everything of one fabric POST that does not depend on who reads the answer: URL,
// header lines, body, TLS checks and trust, protocol. The request must outlive the transfer.
void configure_post(CURL *handle, const mirvo_request &request);

// Carries out the transfer. Synchronous mode fills the owner's capture buffers and info;
// asynchronous mode touches nothing but the record. Never throws.
void perform_transfer(mirvo_request &request, transfer_info *info) noexcept;

// Stores the response-information array of a synchronous transfer in the owner,
// replacing the earlier one.
void store_response_info(mirvo_object *owner, const transfer_info &info);
