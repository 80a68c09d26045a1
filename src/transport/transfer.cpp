// The transfer worker: the easy handle of one POST (this thread's kept one for a synchronous
// transfer), the two capture callbacks of a synchronous transfer, and the response-information
// array.
#include "transport/transfer.h"
#include "transport/connections.h"

extern "C" {
#include "main/php_globals.h"
}

#include <cctype>
#include <cstring>

namespace {

// Hides the value of every Authorization line of the request head. libcurl hands the head
// over in pieces (64 KiB each) cut anywhere, so a line may straddle two: the state carries
// over from one piece to the next.
class head_masker {
public:
    // out(bytes, n) receives the masked head.
    template <typename Out>
    void feed(const char *bytes, size_t n, Out &&out)
    {
        std::string masked;
        masked.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const char c = bytes[i];
            switch (mode_) {
            case mode::line_start:
                if (std::tolower(static_cast<unsigned char>(c)) == name_[matched_]) {
                    held_[matched_++] = c;
                    if (matched_ == sizeof name_ - 1) {
                        masked.append(held_, matched_).append(" ***");
                        matched_ = 0;
                        mode_ = mode::masking;
                    }
                    break;
                }
                masked.append(held_, matched_);
                matched_ = 0;
                mode_ = mode::passing;
                pass(masked, c);
                break;
            case mode::passing:
                pass(masked, c);
                break;
            case mode::masking:
                if (c == '\r' || c == '\n') {
                    mode_ = mode::passing;
                    pass(masked, c);
                }
                break;
            }
        }
        if (!masked.empty()) {
            out(masked.data(), masked.size());
        }
    }

    // A head cut short may end in a held prefix of the name, which is no secret.
    template <typename Out>
    void finish(Out &&out)
    {
        if (matched_) {
            out(held_, matched_);
            matched_ = 0;
        }
    }

private:
    enum class mode { line_start, passing, masking };

    void pass(std::string &masked, char c)
    {
        masked.push_back(c);
        if (c == '\n') {
            mode_ = mode::line_start;
        }
    }

    static constexpr char name_[] = "authorization:";
    char held_[sizeof name_ - 1] = {};
    size_t matched_ = 0;
    mode mode_ = mode::line_start;
};

// What the callbacks of a synchronous transfer write into.
struct sync_capture {
    explicit sync_capture(mirvo_object *owner) : owner(owner) {}
    mirvo_object *owner;
    head_masker outgoing_head;
    bool memory_exhausted = false;
    size_t wanted_bytes = 0;
};

// The zend allocator ends the request with a fatal error (a longjmp through libcurl's
// frames) when a block would pass memory_limit; the capture stops short of that instead, and
// only where the allocator would fail. That is not a question of free bytes: the allocator
// refuses only what needs memory beyond the limit (a new 2 MiB chunk when the chunks in use
// have no room, a huge block of its own), and whether they have room cannot be asked. So the
// growth is made with the limit lifted and then measured; beyond the limit it is taken back.
void keep(sync_capture &capture, capture_buffer &buffer, const char *bytes, size_t n)
{
    if (capture.memory_exhausted) {
        return;
    }
    const zend_long limit = PG(memory_limit);
    if (limit <= 0 || (buffer.data && buffer.length + n < buffer.capacity)) {
        capture_append(&buffer, bytes, n); // no limit, or no allocation
        return;
    }
    zend_mm_heap *heap = zend_mm_get_heap();
    // The tracking allocator of debug runs (USE_TRACKED_ALLOC) limits the bytes allocated.
    const bool tracked = zend_mm_is_custom_heap(heap);
    auto beyond = [&] { return zend_memory_usage(!tracked) > static_cast<size_t>(limit); };
    const size_t needed = buffer.data ? buffer.length + n + 128 + 1 : (n < 78 ? 78 : n + 128) + 1;
    // Beyond the limit by itself: no allocator takes it (and the system allocator of
    // USE_ZEND_ALLOC=0, which counts nothing, would otherwise take everything).
    if (needed > static_cast<size_t>(limit)) {
        capture_release(&buffer);
        capture.memory_exhausted = true;
        capture.wanted_bytes = needed;
        return;
    }
    zend_set_memory_limit(static_cast<size_t>(ZEND_LONG_MAX));
    capture_append(&buffer, bytes, n);
    if (beyond()) {
        capture_fit(&buffer); // the room kept for growth first: the bytes may fit without it
    }
    if (beyond()) {
        zend_mm_gc(heap); // as the allocator does before it gives up
    }
    if (beyond()) {
        capture_release(&buffer);
        capture.memory_exhausted = true;
        capture.wanted_bytes = needed;
    }
    zend_set_memory_limit(static_cast<size_t>(limit));
}

// After the transfer the room kept for growth goes back where that needs no memory: a huge
// block of PHP's allocator shrinks in place.
void trim(capture_buffer &buffer)
{
    if (buffer.data && buffer.length + 128 + 1 >= 2 * 1024 * 1024) {
        capture_fit(&buffer);
    }
}

size_t capture_body(char *bytes, size_t size, size_t count, void *data)
{
    auto &capture = *static_cast<sync_capture *>(data);
    const size_t n = size * count;
    keep(capture, capture.owner->response_body, bytes, n);
    // Any other count than n makes libcurl abort the transfer.
    return capture.memory_exhausted ? 0 : n;
}

constexpr char reuse_line[] = "Re-using existing connection";
constexpr char retry_line[] = "Connection died, retrying a fresh connect";

template <size_t N>
bool starts_with(const char *bytes, size_t size, const char (&prefix)[N])
{
    return size >= N - 1 && std::memcmp(bytes, prefix, N - 1) == 0;
}

int capture_trace(CURL *, curl_infotype type, char *bytes, size_t size, void *data)
{
    auto &capture = *static_cast<sync_capture *>(data);
    mirvo_object *owner = capture.owner;
    try {
        switch (type) {
        case CURLINFO_HEADER_IN:
            keep(capture, owner->debug_output, bytes, size);
            keep(capture, owner->received_headers, bytes, size);
            break;
        case CURLINFO_DATA_IN:
            keep(capture, owner->debug_output, bytes, size);
            break;
        case CURLINFO_HEADER_OUT:
            capture.outgoing_head.feed(bytes, size, [&](const char *head, size_t n) {
                keep(capture, owner->debug_output, head, n);
                keep(capture, owner->sent_headers, head, n);
            });
            break;
        case CURLINFO_DATA_OUT:
            keep(capture, owner->debug_output, bytes, size);
            break;
        case CURLINFO_TEXT:
            // Of libcurl's informational lines only those about a reused connection, marked
            // as libcurl's verbose output marks them. A request sent on a reused connection
            // that died before any answer is sent again on a new one: the header capture
            // then holds the head that got the answer.
            if (starts_with(bytes, size, retry_line)) {
                capture_release(&owner->sent_headers);
            } else if (!starts_with(bytes, size, reuse_line)) {
                break;
            }
            keep(capture, owner->debug_output, "* ", 2);
            keep(capture, owner->debug_output, bytes, size);
            break;
        default: // raw TLS records are not kept
            break;
        }
    } catch (...) {
        // Out of process memory for the masking scratch: the trace loses this piece.
    }
    return 0;
}

double seconds(CURL *handle, CURLINFO what)
{
    curl_off_t microseconds = 0;
    curl_easy_getinfo(handle, what, &microseconds);
    return static_cast<double>(microseconds) / 1000000.0;
}

double amount(CURL *handle, CURLINFO what)
{
    curl_off_t value = 0;
    curl_easy_getinfo(handle, what, &value);
    return static_cast<double>(value);
}

long number(CURL *handle, CURLINFO what)
{
    long value = 0;
    curl_easy_getinfo(handle, what, &value);
    return value;
}

} // namespace

// The *_T queries give the same values as the deprecated double ones (libcurl keeps them
// as integers and converts), without the deprecation warnings.
void read_transfer_info(CURL *handle, CURLcode code, const char *error_buffer, transfer_info &info)
{
    info.curl_errno = static_cast<long>(code);
    if (code != CURLE_OK) {
        info.curl_error = error_buffer && *error_buffer ? error_buffer : curl_easy_strerror(code);
        // libcurl's buffer may end in a line break; the key holds one line.
        while (!info.curl_error.empty() && (info.curl_error.back() == '\n' || info.curl_error.back() == '\r')) {
            info.curl_error.pop_back();
        }
    }
    info.have_handle = true;
    char *text = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &text) == CURLE_OK && text) {
        info.have_content_type = true;
        info.content_type = text;
    }
    info.http_code = number(handle, CURLINFO_RESPONSE_CODE);
    text = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &text);
    info.url = text ? text : "";
    info.header_size = number(handle, CURLINFO_HEADER_SIZE);
    info.request_size = number(handle, CURLINFO_REQUEST_SIZE);
    info.filetime = number(handle, CURLINFO_FILETIME);
    info.ssl_verify_result = number(handle, CURLINFO_SSL_VERIFYRESULT);
    info.redirect_count = number(handle, CURLINFO_REDIRECT_COUNT);
    info.total_time = seconds(handle, CURLINFO_TOTAL_TIME_T);
    info.namelookup_time = seconds(handle, CURLINFO_NAMELOOKUP_TIME_T);
    info.connect_time = seconds(handle, CURLINFO_CONNECT_TIME_T);
    info.pretransfer_time = seconds(handle, CURLINFO_PRETRANSFER_TIME_T);
    info.size_upload = amount(handle, CURLINFO_SIZE_UPLOAD_T);
    info.size_download = amount(handle, CURLINFO_SIZE_DOWNLOAD_T);
    info.speed_download = amount(handle, CURLINFO_SPEED_DOWNLOAD_T);
    info.speed_upload = amount(handle, CURLINFO_SPEED_UPLOAD_T);
    info.download_content_length = amount(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T);
    info.upload_content_length = amount(handle, CURLINFO_CONTENT_LENGTH_UPLOAD_T);
    info.starttransfer_time = seconds(handle, CURLINFO_STARTTRANSFER_TIME_T);
    info.redirect_time = seconds(handle, CURLINFO_REDIRECT_TIME_T);
}

void configure_post(CURL *h, const mirvo_request &request)
{
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, request.header_list.get());
    // libcurl reads the URL up to its first NUL, which would post to a shorter
    // topic; without a URL the transfer fails like any malformed one (status 0).
    if (request.url.find('\0') == std::string::npos) {
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_length));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    if (request.ssl_checks & 1) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (request.ssl_checks & 2) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    }
    apply_trust(h, request.cafile);
    // Debian's libcurl would offer h2 through ALPN.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // libcurl's signal handling changes process-wide dispositions, which is unsafe
    // with worker threads transferring at the same time.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
}

void perform_transfer(mirvo_request &request, transfer_info &info) noexcept
{
    try {
        mirvo_object *owner = request.owner;
        // Each synchronous transfer replaces the last body. A buffer that was written but
        // holds nothing tells an empty answer from "no send yet". Allocated before the kept
        // handle is taken: at memory_limit the allocation ends the request with a longjmp,
        // which would leave the handle marked as in use for the rest of the thread's life.
        capture_release(&owner->response_body);
        capture_append(&owner->response_body, "", 0);
        connection_lease handle = connection_lease::kept(send_profile(request.ssl_checks));
        sync_capture capture(owner);
        if (handle) {
            CURL *h = handle.get();
            configure_post(h, request);
            apply_time_limits(h, request.timeout_seconds);
            char error_buffer[CURL_ERROR_SIZE] = "";
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, capture_body);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &capture);
            if (request.debug) {
                curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
                curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, capture_trace);
                curl_easy_setopt(h, CURLOPT_DEBUGDATA, &capture);
                capture_release(&owner->received_headers);
                capture_release(&owner->sent_headers);
                capture_release(&owner->debug_output);
            }

            const CURLcode code = curl_easy_perform(h);

            read_transfer_info(h, code, error_buffer, info);
            // The buffer lives in this frame; the kept handle must not point at it afterwards.
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
            if (request.debug) {
                capture.outgoing_head.finish([&](const char *head, size_t n) {
                    keep(capture, owner->debug_output, head, n);
                    keep(capture, owner->sent_headers, head, n);
                });
                // A failed transfer's trace ends with why, on a line of its own (after a body
                // that may not end one), marked as libcurl's own lines are.
                if (code != CURLE_OK && !capture.memory_exhausted) {
                    const capture_buffer &trace = owner->debug_output;
                    const bool mid_line = trace.length > 0 && trace.data[trace.length - 1] != '\n';
                    const std::string line = std::string(mid_line ? "\n" : "") + "* curl error " +
                                             std::to_string(info.curl_errno) + ": " + info.curl_error + "\n";
                    keep(capture, owner->debug_output, line.data(), line.size());
                }
            }
            trim(owner->response_body);
            if (request.debug) {
                trim(owner->debug_output);
                trim(owner->received_headers);
                trim(owner->sent_headers);
            }
            request.status = info.http_code;
        } else {
            info.curl_errno = CURLE_FAILED_INIT;
            info.curl_error = curl_easy_strerror(CURLE_FAILED_INIT);
        }
        info.debug = request.debug;
        info.memory_exhausted = capture.memory_exhausted;
        info.wanted_bytes = capture.wanted_bytes;
        handle.reset();
        request.header_list.reset();
    } catch (...) {
        // Only the small std::string copies of the info can throw (out of memory); the
        // status then stays as far as it got.
    }
}

void store_response_info(mirvo_object *owner, const transfer_info &info)
{
    zval array;
    array_init(&array);
    if (info.have_content_type) {
        add_assoc_stringl(&array, "content_type", info.content_type.data(), info.content_type.size());
    }
    add_assoc_long(&array, "http_code", info.http_code);
    if (info.have_handle) {
        add_assoc_stringl(&array, "url", info.url.data(), info.url.size());
        add_assoc_long(&array, "header_size", info.header_size);
        add_assoc_long(&array, "request_size", info.request_size);
        add_assoc_long(&array, "filetime", info.filetime);
        add_assoc_long(&array, "ssl_verify_result", info.ssl_verify_result);
        add_assoc_long(&array, "redirect_count", info.redirect_count);
        add_assoc_double(&array, "total_time", info.total_time);
        add_assoc_double(&array, "namelookup_time", info.namelookup_time);
        add_assoc_double(&array, "connect_time", info.connect_time);
        add_assoc_double(&array, "pretransfer_time", info.pretransfer_time);
        add_assoc_double(&array, "size_upload", info.size_upload);
        add_assoc_double(&array, "size_download", info.size_download);
        add_assoc_double(&array, "speed_download", info.speed_download);
        add_assoc_double(&array, "speed_upload", info.speed_upload);
        add_assoc_double(&array, "download_content_length", info.download_content_length);
        add_assoc_double(&array, "upload_content_length", info.upload_content_length);
        add_assoc_double(&array, "starttransfer_time", info.starttransfer_time);
        add_assoc_double(&array, "redirect_time", info.redirect_time);
    }
    if (info.debug) {
        const capture_buffer &received = owner->received_headers;
        const capture_buffer &sent = owner->sent_headers;
        add_assoc_stringl(&array, "headers_recv", received.data ? received.data : "", received.length);
        add_assoc_stringl(&array, "headers_sent", sent.data ? sent.data : "", sent.length);
    }
    add_assoc_long(&array, "curl_errno", info.curl_errno);
    add_assoc_stringl(&array, "curl_error", info.curl_error.data(), info.curl_error.size());
    zval_ptr_dtor(&owner->response_info);
    ZVAL_COPY_VALUE(&owner->response_info, &array);
}
