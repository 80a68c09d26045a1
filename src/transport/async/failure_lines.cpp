// The failure lines of reports.h: one line in PHP's error log for each message that ends
// undelivered, rate-limited per process, written by a PHP thread (workers only queue them);
// and the words that explain a failure, shared with the failed-messages file.
#include "transport/async/report_state.h"
#include "module/php_mirvo.h"
#include "transport/async/queue.h"

extern "C" {
#include "SAPI.h"
#include "main/php_syslog.h"
}

#include <fcntl.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace reporting;

namespace {

// Failure lines. Within a window of a minute the first lines_per_window failures get a line
// each; the rest are counted, and the count is written as one line once the window is over.
constexpr unsigned lines_per_window = 20;
constexpr double window_seconds = 60;
constexpr size_t line_size = 1536;
char *lines[lines_per_window + 1];
size_t line_count = 0;
double window_start = -window_seconds;
unsigned window_lines = 0;
uint64_t suppressed = 0;
std::atomic<bool> lines_waiting{false};

// With reports_mutex held.
void push_line(char *line)
{
    if (line_count < sizeof lines / sizeof lines[0]) {
        lines[line_count++] = line;
        lines_waiting = true;
    } else {
        free(line);
    }
}

// With reports_mutex held: the count line of a window that is over (or of all, at the end).
void close_window(double now, bool final)
{
    if (suppressed == 0 || (!final && now < window_start + window_seconds)) {
        return;
    }
    if (char *line = static_cast<char *>(malloc(160))) {
        snprintf(line, 160, "mirvo: %llu more messages failed; their lines were left out (at most %u a minute)",
                 static_cast<unsigned long long>(suppressed), lines_per_window);
        push_line(line);
    }
    suppressed = 0;
}

// Appends to a bounded buffer; what does not fit is cut.
struct line_writer {
    char *text;
    size_t size, length = 0;
    void add(const char *bytes, size_t n)
    {
        n = std::min(n, size - 1 - length);
        memcpy(text + length, bytes, n);
        length += n;
        text[length] = '\0';
    }
    void add(const char *s) { add(s, strlen(s)); }
    // Printable ASCII as it is, everything else (controls, quotes, bytes of other
    // encodings) as an escape, so that a line can neither break nor fake another one.
    void add_escaped(const char *bytes, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            char escape[5];
            if (c == '"' || c == '\\') {
                escape[0] = '\\';
                escape[1] = static_cast<char>(c);
                add(escape, 2);
            } else if (c < 0x20 || c >= 0x7f) {
                snprintf(escape, sizeof escape, "\\x%02x", c);
                add(escape, 4);
            } else {
                add(bytes + i, 1);
            }
        }
    }
};

// How much of an answer a line shows.
constexpr size_t answer_shown = 160;
constexpr size_t topic_shown = 400;

// The start of the answer with every occurrence of the token masked, and a token cut at the
// end of what is shown masked too.
void add_answer(line_writer &out, const message_outcome &o)
{
    const size_t shown = std::min(o.answer_length, answer_shown);
    const bool cut = o.answer_length > shown;
    const char *a = o.answer;
    const size_t t = o.token ? o.token_length : 0;
    size_t i = 0;
    out.add("; answer: \"");
    while (i < shown) {
        if (t > 0 && o.answer_length - i >= t && memcmp(a + i, o.token, t) == 0) {
            out.add("***");
            i += t;
            continue;
        }
        // A tail of what is shown that begins the token (at least 4 bytes of it).
        const size_t rest = o.answer_length - i;
        if (t >= 4 && rest < t && rest >= 4 && memcmp(a + i, o.token, rest) == 0) {
            out.add("***");
            i = o.answer_length;
            break;
        }
        out.add_escaped(a + i, 1);
        ++i;
    }
    out.add("\"");
    if (cut && i < o.answer_length) {
        out.add(" (cut)");
    }
}

void add_failure(line_writer &out, const message_outcome &o)
{
    out.add_escaped(o.reason, strlen(o.reason));
    if (o.answer && o.answer_length > 0) {
        add_answer(out, o);
    }
}

} // namespace

namespace reporting {

// With reports_mutex held: the line of a failed message, or its count.
void note_failure(const message_outcome &o)
{
    const double now = monotonic_seconds();
    if (now >= window_start + window_seconds) {
        close_window(now, false);
        window_start = now;
        window_lines = 0;
    }
    if (window_lines >= lines_per_window) {
        ++suppressed;
        lines_waiting = true; // its count is due once the window is over
        return;
    }
    char *text = static_cast<char *>(malloc(line_size));
    if (!text) {
        ++suppressed;
        return;
    }
    ++window_lines;
    line_writer out{text, line_size};
    text[0] = '\0';
    size_t path_at = 0, path_length = 0;
    path_of(o.url, o.url_length, path_at, path_length);
    out.add("mirvo: message ");
    out.add(*o.id ? o.id : "(no id)");
    out.add(" to ");
    out.add_escaped(o.url + path_at, std::min(path_length, topic_shown));
    if (path_length > topic_shown) {
        out.add("...");
    }
    char count[48];
    snprintf(count, sizeof count, " failed after %u attempts: ", o.attempts);
    out.add(count);
    add_failure(out, o);
    push_line(text);
}

void lines_after_fork_in_child()
{
    for (size_t i = 0; i < line_count; ++i) {
        free(lines[i]);
    }
    line_count = 0;
    suppressed = 0;
    window_lines = 0;
    window_start = -window_seconds;
    lines_waiting = false;
}

} // namespace reporting

void describe_failure(const message_outcome &outcome, char *text, size_t size) noexcept
{
    if (size == 0) {
        return;
    }
    text[0] = '\0';
    line_writer out{text, size};
    add_failure(out, outcome);
}

size_t keep_answer_start(char *data, size_t size, size_t count, void *answer) noexcept
{
    auto *kept = static_cast<answer_start *>(answer);
    const size_t n = size * count;
    if (kept) {
        const size_t take = std::min(n, sizeof kept->bytes - kept->length);
        memcpy(kept->bytes + kept->length, data, take);
        kept->length += take;
    }
    return n;
}

namespace {

// php_log_err after the last request: under ZTS its path resolution needs a request's
// working directory, which is gone by module shut-down. Same place, same format (PHP dates
// lines outside a request in UTC).
void log_outside_request(const char *line)
{
    const char *path = PG(error_log);
    if (path && strcmp(path, "syslog") == 0) {
        php_syslog(LOG_WARNING, "%s", line);
        return;
    }
    if (path && *path) {
        const int mode = PG(error_log_mode) > 0 && PG(error_log_mode) <= 0777 ? static_cast<int>(PG(error_log_mode)) : 0644;
        const int fd = open(path, O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
            const time_t now = time(nullptr);
            tm utc;
            gmtime_r(&now, &utc);
            char head[48];
            snprintf(head, sizeof head, "[%02d-%s-%04d %02d:%02d:%02d UTC] ", utc.tm_mday, months[utc.tm_mon],
                     utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
            const iovec parts[] = {{head, strlen(head)}, {const_cast<char *>(line), strlen(line)},
                                   {const_cast<char *>("\n"), 1}};
            // One write: lines of several processes appending to one file stay whole.
            if (writev(fd, parts, 3) < 0) {
                // nowhere left to tell
            }
            close(fd);
            return;
        }
    }
    if (sapi_module.log_message) {
        sapi_module.log_message(line, LOG_WARNING);
    }
}

} // namespace

void reports_write_log(bool final) noexcept
{
    if (!lines_waiting && !final) {
        return;
    }
    char *taken[sizeof lines / sizeof lines[0] + 1];
    size_t n = 0;
    pthread_mutex_lock(&reports_mutex);
    close_window(monotonic_seconds(), final);
    for (size_t i = 0; i < line_count; ++i) {
        taken[n++] = lines[i];
    }
    line_count = 0;
    lines_waiting = suppressed > 0;
    pthread_mutex_unlock(&reports_mutex);
    for (size_t i = 0; i < n; ++i) {
        // PHP's own log of this SAPI (error_log, or the server's log), never the page and
        // never the script's error handler: the line tells of a message, not of this request.
        if (PG(log_errors)) {
            if (final) {
                log_outside_request(taken[i]);
            } else {
                php_log_err_with_severity(taken[i], LOG_WARNING);
            }
        }
        free(taken[i]);
    }
}

