// Kept-alive connections of synchronous transfers. Each thread keeps one libcurl easy handle
// per TLS profile; a handle is reset between transfers, which keeps its live connections and
// TLS sessions, so a later send on the same thread reuses them. Handles never cross threads
// (libcurl's connection cache is not thread-safe) and live in process memory only.
#pragma once

#include "transport/curl_holders.h"

// What a connection was made with decides what it may carry: a connection made without
// checks never carries a checked transfer. libcurl itself never reuses a connection made
// with another CA bundle (requests with their own mirvo.cafile).
enum class tls_profile : unsigned {
    no_checks = 0,
    host_check = 1,  // __sslchecks bit 1
    chain_check = 2, // __sslchecks bit 2
    both_checks = 3,
    portal = 4, // getOnboardingURL: libcurl's default checks and protocol choice
};
constexpr unsigned tls_profile_count = 5;

// The profile of a send with these __sslchecks bits (others are ignored, as by configure_post).
inline tls_profile send_profile(long ssl_checks)
{
    return static_cast<tls_profile>(ssl_checks & 3);
}

// The easy handle of one transfer. A kept handle comes reset to libcurl's defaults with its
// connections, and goes back reset, so nothing of the transfer (body, header list, callback
// data) is referenced after it. With mirvo.keepalive off, or when this thread's handle is
// already in use, the lease owns a handle of its own and closes its connection at the end.
class connection_lease {
public:
    static connection_lease kept(tls_profile profile) noexcept;
    static connection_lease fresh() noexcept;

    connection_lease(connection_lease &&other) noexcept;
    connection_lease(const connection_lease &) = delete;
    connection_lease &operator=(const connection_lease &) = delete;
    connection_lease &operator=(connection_lease &&) = delete;
    ~connection_lease() { reset(); }

    CURL *get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // Gives the handle back (kept) or closes it (own).
    void reset() noexcept;

private:
    connection_lease(CURL *handle, int slot) : handle_(handle), slot_(slot) {}
    CURL *handle_;
    int slot_; // the kept handle's profile, -1 for an own handle
};

// libcurl's unit is 1 ms: a shorter limit is 1 ms (0 would mean none), a longer one is capped.
inline long limit_milliseconds(double seconds)
{
    const double ms = seconds * 1000.0;
    return ms < 1 ? 1L : ms > 2e9 ? 2000000000L : static_cast<long>(ms);
}

// The time limits of a transfer on the script's thread: the whole transfer within
// total_seconds (0 = none), connecting within mirvo.connect_timeout of this request and never
// beyond the total.
inline void apply_time_limits(CURL *handle, double total_seconds)
{
    if (total_seconds > 0) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limit_milliseconds(total_seconds));
    }
    double connect = mirvo_request_settings().connect_timeout;
    if (total_seconds > 0 && (connect <= 0 || connect > total_seconds)) {
        connect = total_seconds;
    }
    if (connect > 0) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limit_milliseconds(connect));
    }
}

// Closes every thread's kept connections; module shutdown, before curl_global_cleanup.
void mirvo_connections_shutdown() noexcept;
