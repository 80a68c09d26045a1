// The retry schedule: outcome classes, backoff, Retry-After and the reach gate.
#include "transport/retry.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

attempt_kind classify_attempt(const attempt_report &report)
{
    const long status = report.status;
    // Both are said in the answer's head, whatever became of its body: a 2xx whose body was
    // cut by a reset or a time limit was taken, and another attempt would deliver it twice.
    if (status == 408 || status == 429 || status == 503) {
        return attempt_kind::busy;
    }
    if (status >= 200 && status < 300) {
        return attempt_kind::delivered;
    }
    if (report.never_processed && report.result != CURLE_OK) {
        return attempt_kind::unreached;
    }
    switch (report.result) {
    case CURLE_OK:
        return status == 500 || status == 502 || status == 504 ? attempt_kind::unsure : attempt_kind::final;
    // What no later attempt can mend: the message or this machine is at fault.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_FAILED_INIT:
        return attempt_kind::final;
    // The request never reached an application: no address, no connection, no TLS session,
    // or a request that could not be written out whole.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
        return report.request_sent ? attempt_kind::unsure : attempt_kind::unreached;
    default:
        // A time-out or reset before the connection was ready cannot have delivered anything.
        return report.request_started ? attempt_kind::unsure : attempt_kind::unreached;
    }
}

bool never_processed(const attempt_report &report, const char *error_text, bool over_http2)
{
    if (report.result == CURLE_OK || report.status != 0 || !error_text) {
        return false;
    }
    if (strstr(error_text, "REFUSED_STREAM")) {
        return true;
    }
    if (!over_http2 || (report.result != CURLE_SEND_ERROR && report.result != CURLE_RECV_ERROR)) {
        return false;
    }
    // The error buffer keeps the first text of the whole transfer, libcurl's own new
    // attempts included: this one means that no attempt ended with a reason of its own.
    static const char gave_up[] = "Connection died, tried ";
    if (strncmp(error_text, gave_up, sizeof gave_up - 1) == 0) {
        return true;
    }
    // A stream refused while the request was still going out is not sent again by libcurl:
    // error 56 without a text. Every other error 56 comes with the socket's or TLS's reason.
    return report.result == CURLE_RECV_ERROR && error_text[0] == '\0';
}

attempt_report read_attempt(CURL *handle, CURLcode result)
{
    attempt_report report;
    report.result = result;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &report.status);
    curl_off_t pretransfer = 0;
    long request_size = 0;
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_size);
    report.request_started = pretransfer > 0 || request_size > 0;
    report.request_sent = request_size > 0;
    curl_header *header = nullptr;
    if (report.status > 0 &&
        curl_easy_header(handle, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header) {
        report.retry_after = parse_retry_after(header->value, time(nullptr));
    }
    return report;
}

bool retry_allowed(attempt_kind kind, retry_mode mode)
{
    switch (kind) {
    case attempt_kind::unreached:
    case attempt_kind::busy:
        return mode != retry_mode::none;
    case attempt_kind::unsure:
        return mode == retry_mode::all;
    default:
        return false;
    }
}

void describe_attempt(const attempt_report &report, char *text, size_t size)
{
    if (size == 0) {
        return;
    }
    if (report.result == CURLE_OK || (report.status > 0 && classify_attempt(report) == attempt_kind::busy)) {
        snprintf(text, size, "HTTP %ld", report.status);
    } else {
        snprintf(text, size, "curl error %d: %s", static_cast<int>(report.result), curl_easy_strerror(report.result));
    }
}

double parse_retry_after(const char *value, time_t now)
{
    while (*value == ' ' || *value == '\t') {
        ++value;
    }
    if (isdigit(static_cast<unsigned char>(*value))) {
        char *end = nullptr;
        const double seconds = strtod(value, &end);
        while (*end == ' ' || *end == '\t') {
            ++end;
        }
        // delta-seconds is whole digits only; "1.5" or "10 s" is no Retry-After.
        for (const char *c = value; c < end; ++c) {
            if (!isdigit(static_cast<unsigned char>(*c)) && *c != ' ' && *c != '\t') {
                return -1;
            }
        }
        return *end == '\0' ? seconds : -1;
    }
    const time_t when = curl_getdate(value, nullptr);
    if (when == -1) {
        return -1;
    }
    return when > now ? static_cast<double>(when - now) : 0;
}

uint64_t next_random(uint64_t &state)
{
    // splitmix64: any seed, even 0, gives a full-period sequence.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double random_unit(uint64_t &state)
{
    return static_cast<double>(next_random(state) >> 11) * 0x1.0p-53;
}

double backoff_delay(unsigned attempts_made, double first, double cap, uint64_t &random_state)
{
    first = std::max(first, backoff_floor);
    cap = std::max(cap, first);
    const unsigned doublings = attempts_made > 0 ? std::min(attempts_made - 1, 60u) : 0;
    const double ceiling = std::min(cap, first * std::ldexp(1.0, static_cast<int>(doublings)));
    return backoff_floor + (ceiling - backoff_floor) * random_unit(random_state);
}

double next_attempt_at(const attempt_report &report, unsigned attempts_made, double now, double deadline,
                       double first, double cap, uint64_t &random_state)
{
    double at = now + backoff_delay(attempts_made, first, cap, random_state);
    // The fabric's own word on when to come back wins over a shorter pause of ours.
    if (report.retry_after >= 0) {
        at = std::max(at, now + report.retry_after);
    }
    return at < deadline ? at : -1;
}

bool reach_gate::started()
{
    if (!closed_) {
        return false;
    }
    probe_out_ = true;
    return true;
}

void reach_gate::finished(bool was_probe, bool reached, double now, double first, double cap,
                          uint64_t &random_state)
{
    if (was_probe) {
        probe_out_ = false;
    }
    if (reached) {
        failures_in_row_ = 0;
        probes_failed_ = 0;
        closed_ = false;
        return;
    }
    ++failures_in_row_;
    if (!closed_ && failures_in_row_ >= closing_failures) {
        closed_ = true;
        probes_failed_ = 0;
        next_probe_at_ = now + std::max(probe_pause_floor, backoff_delay(1, first, cap, random_state));
    } else if (closed_ && was_probe) {
        // Half fixed, half jitter: a probe never follows the last one at once.
        const double base = std::max(first, probe_pause_floor);
        const double pause =
            std::min(std::max(cap, base), base * std::ldexp(1.0, static_cast<int>(std::min(++probes_failed_, 30u))));
        next_probe_at_ = now + pause * (0.5 + 0.5 * random_unit(random_state));
    }
}
