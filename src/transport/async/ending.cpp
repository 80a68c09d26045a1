// The end of a taken message (queue.h's end_record and end_records), and the marks its
// attempts leave in the spool: its spool record is marked done or becomes a dead letter,
// its report goes to its sink, its failure to the log. Runs without pool_mutex, but for the
// one count at the end of a list.
#include "transport/async/queue.h"
#include "transport/async/reports.h"
#include "transport/spool.h"

#include <cstring>
#include <strings.h>

namespace {

// The value of the record's Authorization line, which no log may show.
void authorization_value(const async_record &record, const char *&value, size_t &length)
{
    static const char name[] = "authorization:";
    for (const char *line = record.lines(), *end = line + record.lines_length; line < end;
         line += strlen(line) + 1) {
        if (strncasecmp(line, name, sizeof name - 1) == 0) {
            value = line + sizeof name - 1;
            while (*value == ' ' || *value == '\t') {
                ++value;
            }
            length = strlen(value);
            return;
        }
    }
}

} // namespace

void end_record(async_record *record)
{
    message_outcome outcome;
    char id_text[message_id_text_length + 1];
    format_message_id(record->id, id_text);
    char own_reason[32];
    const char *reason = reason_of(*record, own_reason, sizeof own_reason);
    outcome.id = id_text;
    outcome.url = record->url();
    outcome.url_length = record->url_length;
    outcome.status = last_status_of(*record);
    outcome.curl_code = last_code_of(*record);
    outcome.attempts = attempts_of(*record);
    outcome.seconds = monotonic_seconds() - record->called;
    outcome.delivered = record->delivered;
    outcome.reason = reason;
    if (record->state) {
        outcome.answer = record->state->answer;
        outcome.answer_length = record->state->answer_length;
    }
    if (!record->delivered) {
        authorization_value(*record, outcome.token, outcome.token_length);
    }
    if (const spooled_part *part = record->spool_part(); part && part->ref.file) {
        if (record->delivered) {
            spool_done(part->ref);
        } else {
            spool_failure failure;
            failure.status = outcome.status;
            failure.curl_code = outcome.curl_code;
            // The failed-messages tool puts "error <code>: " before libcurl's words itself.
            const char *prefix = "curl error ";
            const char *words = strstr(reason, ": ");
            failure.error = strncmp(reason, prefix, strlen(prefix)) == 0 && words ? words + 2 : reason;
            // An answer's start goes with it, as its log line gives it.
            char described[failure_text_size];
            if (outcome.answer_length > 0) {
                describe_failure(outcome, described, sizeof described);
                failure.error = described;
            }
            failure.attempts = outcome.attempts;
            failure.first_attempt_ms = part->first_attempt_ms;
            failure.last_attempt_ms = part->last_attempt_ms;
            spool_dead_letter(part->ref, failure);
        }
    }
    reports_message_ended(record->reports(), outcome);
    free_record(record);
}

void mark_attempt(const async_record &record)
{
    const spooled_part *part = record.spool_part();
    if (part && part->ref.file) {
        constexpr long unlimited_ms = 300000; // an attempt without a time limit: as long as a default deadline
        const long limit = attempt_timeout_milliseconds(record);
        spool_attempt(part->ref, part->last_attempt_ms + static_cast<uint64_t>(limit > 0 ? limit : unlimited_ms));
    }
}

void clear_attempt_mark(const async_record &record)
{
    const spooled_part *part = record.spool_part();
    if (part && part->ref.file) {
        spool_attempt(part->ref, 0);
    }
}

void end_records(async_record *ended)
{
    if (!ended) {
        return;
    }
    size_t n = 0;
    while (ended) {
        async_record *next = ended->next;
        end_record(ended);
        ended = next;
        ++n;
    }
    pthread_mutex_lock(&pool_mutex);
    ending -= n;
    signal_if_idle();
    pthread_mutex_unlock(&pool_mutex);
}
