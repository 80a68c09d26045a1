// The retry schedule of background delivery, free of any queue or thread: what an attempt's
// outcome means under mirvo.async_retry, the pause before the next attempt (exponential
// backoff with full jitter, or the fabric's Retry-After), the deadline, and the gate that
// lets only one attempt at a time through to a fabric that cannot be reached.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

enum class retry_mode { none, safe, all };

// mirvo.async_retry's value: the index of its word in none, safe, all, "" (what php.ini
// makes of none).
inline retry_mode retry_mode_of(long index)
{
    return index == 1 ? retry_mode::safe : index == 2 ? retry_mode::all : retry_mode::none;
}

// What one finished attempt came to, as read from its easy handle.
struct attempt_report {
    CURLcode result = CURLE_OK;
    long status = 0;            // 0: no status line arrived
    bool request_started = false; // the connection was ready and the request went (partly) out
    // Bytes of the request went out, maybe on an earlier connection: libcurl sends a request
    // again on a new connection when a kept one dies before the answer, and a failure of
    // that new connection does not mean the first one never delivered it.
    bool request_sent = false;
    double retry_after = -1;    // seconds the answer asked to wait; -1 when it did not
    // An HTTP/2 server refused the stream or closed the connection before processing it
    // (REFUSED_STREAM, or GOAWAY below its id): it certainly never reached the application.
    bool never_processed = false;
};

enum class attempt_kind {
    delivered, // a 2xx answer's head arrived (its body may have been cut)
    final,     // an answer or a local fault that another attempt cannot change
    unreached, // certainly never reached the fabric's application (no connection, TLS, DNS…)
    busy,      // the fabric refused it in words for now: 408, 429, 503
    unsure,    // may have reached it: a time-out after sending, a reset, 500, 502, 504
};

attempt_kind classify_attempt(const attempt_report &report);
// Whether a failed attempt is one an HTTP/2 server declared unprocessed (REFUSED_STREAM, or a
// stream past a GOAWAY's last one, which nghttp2 closes as refused). libcurl sends such a
// request again on a new connection itself; once it gives up it reports "Connection died,
// tried 5 times before giving up" with no answer, as error 55 or 56 depending on where the
// last refusal came, and a stream refused while its request was still being written ends in
// error 56 with an empty error buffer. The first text also ends a run of kept HTTP/1.1
// connections that died before a byte of their answer, so both count only where the
// worker's connections are HTTP/2 (over_http2). Error 16 without a text (the connection's
// last stream closed, with whatever code) and error 92 (a reset with another code, or a
// stream closed before its answer) stay unsure. error_text: libcurl's error buffer of the
// transfer.
bool never_processed(const attempt_report &report, const char *error_text, bool over_http2);
// Reads the report from a finished transfer (result as curl_multi_info_read gave it).
attempt_report read_attempt(CURL *handle, CURLcode result);
bool retry_allowed(attempt_kind kind, retry_mode mode);

// "HTTP 503", "curl error 7: Couldn't connect to server", into text (always terminated).
void describe_attempt(const attempt_report &report, char *text, size_t size);

// Seconds a Retry-After value asks for: delta-seconds or an HTTP date (against now);
// -1 when it is neither.
double parse_retry_after(const char *value, time_t now);

// A small, fast generator for the jitter; each thread keeps its own state.
uint64_t next_random(uint64_t &state);
// Uniform in [0, 1).
double random_unit(uint64_t &state);

// Floors under the settings: 0 is a valid mirvo.async_backoff, but no pause at all between
// attempts is a storm (20 messages made 48,701 attempts in 3 s against a 503 fabric).
constexpr double backoff_floor = 0.01;     // seconds: the least first pause, and the least pause
constexpr double probe_pause_floor = 0.1;  // seconds: the least pause between two probes of a gate

// Full jitter: a pause drawn uniformly from [floor, min(cap, first × 2^(attempts−1))], first
// and cap at least the floor.
double backoff_delay(unsigned attempts_made, double first, double cap, uint64_t &random_state);

// When the next attempt of a message may start (seconds on the same clock as now), or a
// negative value when it may not have one before its deadline.
double next_attempt_at(const attempt_report &report, unsigned attempts_made, double now, double deadline,
                       double first, double cap, uint64_t &random_state);

// One fabric origin's reachability. After `closing_failures` attempts in a row that never
// reached it, the gate closes: one attempt at a time (a probe) may go there, each after a
// growing pause, until one reaches the fabric and opens it again. Attempts already under way
// when it closes finish as they do.
class reach_gate {
public:
    static constexpr unsigned closing_failures = 3;

    bool closed() const { return closed_; }
    // May an attempt start now? When the gate is closed the one allowed becomes the probe.
    bool may_start(double now) const { return !closed_ || (!probe_out_ && now >= next_probe_at_); }
    // An attempt starts; true when it is the probe.
    bool started();
    // An attempt that started ended; reached: it got an answer (or may have been read).
    void finished(bool was_probe, bool reached, double now, double first, double cap, uint64_t &random_state);
    // An attempt that ended for a reason of this machine's (it tells nothing of the fabric).
    void cancel(bool was_probe)
    {
        if (was_probe) {
            probe_out_ = false;
        }
    }
    // When a probe may go next (only meaningful while closed and no probe is out).
    double next_probe_at() const { return next_probe_at_; }
    bool probe_out() const { return probe_out_; }

private:
    unsigned failures_in_row_ = 0;
    unsigned probes_failed_ = 0;
    bool closed_ = false;
    bool probe_out_ = false;
    double next_probe_at_ = 0;
};
