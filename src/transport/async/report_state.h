// What the two units behind reports.h share: reports.cpp (the sinks and the PHP thread's
// side of the reports) and failure_lines.cpp (the error log's lines). reports_mutex guards
// the sinks and the lines alike, so that a message's end takes one lock for both.
#pragma once

#include "transport/async/reports.h"

#include <pthread.h>

#include <cstddef>

namespace reporting {

extern pthread_mutex_t reports_mutex;

// The path of a URL: from the first slash after the authority, up to a query or fragment.
void path_of(const char *url, size_t length, size_t &at, size_t &path_length);

// failure_lines.cpp. With reports_mutex held: the line of a failed message, or its count.
void note_failure(const message_outcome &o);
// With reports_mutex held (the child's new one): the parent's lines are its own to write.
void lines_after_fork_in_child();

} // namespace reporting
