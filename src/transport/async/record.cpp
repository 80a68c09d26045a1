// Making, freeing and timing message records (record.h). No lock: a record has one owner.
#include "transport/async/record.h"
#include "transport/async/reports.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

double monotonic_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

uint64_t wall_ms()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec / 1000000);
}

long timeout_milliseconds(double seconds)
{
    if (!(seconds > 0)) {
        return 0;
    }
    const double ms = seconds * 1000.0;
    return ms < 1 ? 1 : static_cast<long>(std::min(ms, 2147483647.0));
}

long attempt_timeout_milliseconds(const async_record &record)
{
    if (!std::isfinite(record.deadline)) {
        return record.timeout_ms;
    }
    const double left = std::max((record.deadline - monotonic_seconds()) * 1000.0, 1.0);
    return record.timeout_ms ? std::min(record.timeout_ms, timeout_milliseconds(left / 1000.0)) :
                               timeout_milliseconds(left / 1000.0);
}

void add_to_reason(async_record &record, const char *text)
{
    const size_t n = strlen(record.reason);
    snprintf(record.reason + n, sizeof record.reason - n, "%s", text);
}

async_record *make_record(const async_message &m)
{
    const size_t url_length = m.base_length + m.topic_length;
    const size_t cafile_length = m.cafile ? strlen(m.cafile) + 1 : 0;
    auto *record = static_cast<async_record *>(
        malloc(offsetof(async_record, bytes) + url_length + 1 + m.lines_length + m.body_length + cafile_length));
    if (!record) {
        return nullptr;
    }
    record->next = nullptr;
    record->ssl_checks = m.ssl_checks;
    record->timeout_ms = timeout_milliseconds(m.timeout_seconds);
    record->retry = m.retry;
    record->deadline = m.deadline_seconds > 0 ? monotonic_seconds() + m.deadline_seconds : HUGE_VAL;
    record->due = 0;
    record->sequence = 0;
    record->spool = spool_ref();
    record->first_attempt_ms = record->last_attempt_ms = 0;
    record->last_status = 0;
    record->last_code = 0;
    record->attempts = 0;
    record->gate = 0;
    record->probe = false;
    record->delivered = false;
    record->reason[0] = '\0';
    record->answer = nullptr;
    record->answer_length = 0;
    record->reports = nullptr;
    record->called = monotonic_seconds();
    record->lane = nullptr;
    record->url_length = url_length;
    record->lines_length = m.lines_length;
    record->body_length = m.body_length;
    record->cafile_length = cafile_length;
    char *at = record->bytes;
    for (auto [bytes, n] : {std::pair{m.base, m.base_length}, std::pair{m.topic, m.topic_length},
                            std::pair{"", size_t{1}}, std::pair{m.lines, m.lines_length},
                            std::pair{m.body, m.body_length}, std::pair{m.cafile, cafile_length}}) {
        if (n) {
            memcpy(at, bytes, n);
            at += n;
        }
    }
    return record;
}

void free_record(async_record *record)
{
    free(record->answer);
    free(record);
}

void discard_record(async_record *record)
{
    reports_message_dropped(record->reports);
    free_record(record);
}

void keep_answer(async_record &record, const answer_start &answer, long status)
{
    free(record.answer);
    record.answer = nullptr;
    record.answer_length = 0;
    if ((status >= 200 && status < 300) || answer.length == 0) {
        return;
    }
    if ((record.answer = static_cast<char *>(malloc(answer.length)))) {
        memcpy(record.answer, answer.bytes, answer.length);
        record.answer_length = answer.length;
    }
}
