// What became of each background message, told twice: as a delivery report handed to the
// script's Mirvo::onDelivery callback on its own PHP thread (from poll, flush and the end of
// the request), and, for a message that ends undelivered, as one line in PHP's error log.
//
// Workers never call the engine: they leave reports in the sink of the PHP thread that
// queued the message, and failure lines in a process-wide list that the next PHP thread to
// pass by writes. One mutex (reports_mutex, report_state.h) guards sinks and lines; nothing
// is called under it but allocation.
#pragma once

#include <cstddef>
#include <cstdint>

struct _zval_struct;

// One PHP thread's reports, in process memory; the records of its messages point to it.
struct report_sink;

// What a message came to, as the place where it ends knows it. Views, valid for the call.
struct message_outcome {
    const char *id = "";          // its id, "" when it has none
    const char *url = "";
    size_t url_length = 0;
    long status = 0;              // of the last attempt, 0 when no answer came
    int curl_code = 0;            // libcurl's result of the last attempt
    unsigned attempts = 0;
    double seconds = 0;           // from the call to its end
    bool delivered = false;
    const char *reason = "";      // the last attempt's words ("HTTP 400", "curl error 7: …")
    const char *answer = nullptr; // the start of the last answer's body
    size_t answer_length = 0;
    const char *token = nullptr;  // the Authorization value, never written anywhere
    size_t token_length = 0;
};

// How much of an answer's body a failed attempt keeps, to explain it.
constexpr size_t answer_start_size = 256;
struct answer_start {
    char bytes[answer_start_size];
    size_t length = 0;
};
// libcurl write callback: keeps the first bytes in the answer_start given as its data and
// discards the rest (an answer must never reach the script's output).
size_t keep_answer_start(char *data, size_t size, size_t count, void *answer) noexcept;

// The reason of a failure as its line gives it: the last attempt's words, then the start of
// the answer ("; answer: \"…\"", escaped, the token masked). Always terminated.
constexpr size_t failure_text_size = 1024;
void describe_failure(const message_outcome &outcome, char *text, size_t size) noexcept;

// PHP thread, at sendAsync: the sink the new message reports to (one more message pending
// there), or nullptr when this thread has no callback: then nothing is kept for it.
report_sink *reports_sink_for_message() noexcept;
// Any thread, at adoption: the sink of the PHP thread that set the process's latest callback
// during its current request, or nullptr.
report_sink *reports_sink_for_adopted() noexcept;
// The process's own disk backlog (spool.h): a message kept on disk only takes its hold on the
// sink with it, and its record names the sink by number, so that once loaded back it reports
// to the thread that queued it, as a message in memory does.
// The number a record on disk keeps for the sink; 0 for nullptr.
uint32_t reports_number_of(const report_sink *sink) noexcept;
// PHP thread, at sendAsync: the message, with its hold on the sink, stays on disk only.
void reports_backlog_kept(report_sink *sink) noexcept;
// A worker loading a backlog message: the sink its number names, with a hold for its record;
// nullptr for 0 (it was queued without a callback).
report_sink *reports_sink_for_backlog(uint32_t number) noexcept;
// A backlog message's hold from the disk ends: it was queued (its record holds the sink from
// then on), or it will not end in this process.
void reports_backlog_dropped(uint32_t number) noexcept;
// Spool shutdown: what is left on disk is the next process's; every hold it kept ends.
void reports_backlog_left() noexcept;
// Any thread, once for each message that ends in this process: its report to the sink (if
// any), its failure line (if it failed). Releases the message's hold on the sink.
void reports_message_ended(report_sink *sink, const message_outcome &outcome) noexcept;
// Any thread: the message will not end here (exit left it, the queue refused it).
void reports_message_dropped(report_sink *sink) noexcept;

// Reports dropped because a sink's buffer was full (mirvo.async_report_buffer).
uint64_t reports_dropped() noexcept;

// PHP thread: writes the failure lines waiting (cheap when there are none). final: also the
// count of lines left out, at once (module shut-down).
void reports_write_log(bool final = false) noexcept;

// PHP thread: Mirvo::onDelivery (nullptr clears it: the reports waiting and those still to
// come for earlier messages are dropped); Mirvo::poll (reports served; an exception the
// callback threw stays set).
void reports_set_callback(_zval_struct *callback);
long reports_poll(double timeout_seconds);

// PHP thread: Mirvo::flush with the reports: waits like async_flush, serving this thread's
// reports meanwhile. False when time ran out or the callback threw (the exception is set).
bool reports_flush(double timeout_seconds);

// fork: the child's sink of the forking thread and the lines start empty (the parent reports
// its own messages).
void reports_before_fork() noexcept;
void reports_after_fork_in_parent() noexcept;
void reports_after_fork_in_child() noexcept;

// Module start-up (interned keys of the report array), request start (this thread's
// thread-local variables made), request end (serves what is ready, releases the callback),
// shut-down.
void reports_startup();
void reports_request_startup() noexcept;
void reports_request_shutdown();
