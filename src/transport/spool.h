// The write-ahead spool behind sendAsync (mirvo.spool_dir): every message taken is first
// written to one of this process's spool segments, so that it outlives the process however it
// ends, and is marked done once delivered or given up. A segment goes once all its records
// are done. A process that finds the files of one that is gone adopts the records whose
// capability token it knows, with each record's own terms.
//
// Files, all in the spool directory:
//   spool-<pid>-<random>.mq   segments of a process, each locked (flock) by its live owner;
//                             a new one is started once the current one passed 4 MiB
//   failed.mq                 messages that ended undelivered, with the reason (bin/mirvo-failed)
// A segment starts with "MIRVOSP2", failed.mq with "MIRVOFL1" (8 bytes), then frames:
//   u32 0x4652564d ("MVRF")  u32 payload length  u32 CRC-32C of length and payload
//   u8 state: 'P' pending, 'D' done, 'F' failed for good but kept here because failed.mq
//      could not take it
//   segments only: u64 attempt mark (Unix ms): the time limit of an attempt under way, 0 none
//   payload
// State and mark are outside the checksum and rewritten in place. Segments of an earlier
// version ("MIRVOSP1") have frames without the mark and messages of kind 1, still adopted.
// A message payload (kind 3, little-endian):
//   u8 kind 3, u8 has_token, u8 retry mode (0 none, 1 safe, 2 all), u8 has_cafile,
//   i32 ssl_checks, u64 taken (Unix ms), u64 deadline (Unix ms, 0 none), u32 time limit of an
//   attempt (ms, 0 none), u32 reporter (the writing process's number of the report sink the
//   message reports to, 0 none), u8[16] message id, u8[32] token hash,
//   u32 url length, u32 base length (the fabric URL; the topic follows), u32 lines length,
//   u32 auth_at (where the Authorization line stood among the lines), u32 body length,
//   u32 CA file length, url, header lines (each ending in NUL, without the Authorization
//   line), body, CA file
// A failed payload: u8 kind 2, u8[7] 0, u8[8] id, i64 status (0: no answer), i32 libcurl code,
//   u32 attempts, u64 first attempt, u64 last attempt (Unix ms), u32 error length, error text,
//   then a whole message payload.
// The token itself is never written: a record carries SHA-256("mirvo spool token\n" + token).
// A frame whose checksum fails (torn, corrupted) is skipped and counted; reading resumes at
// the next frame that checks out. Every file is read frame by frame, and only if it is a
// regular file.
#pragma once

#include "transport/async/record.h"

#include <cstddef>
#include <cstdint>

struct mirvo_settings;

// Module start-up: nothing but memory of the process's own.
void spool_startup();
// On the PHP thread, at every sendAsync (the first one does the work): opens the spool the
// pool settings name. A directory that is missing, not a directory, writable by others than
// its owner, or owned by another user than the one PHP runs as → the text of the one warning
// to raise (nullptr otherwise, and on every later call), and no spool for this process.
const char *spool_open(const mirvo_settings &pool);
// Closes this process's files at module shutdown; a segment without pending records is removed.
void spool_shutdown();
bool spool_enabled();

// Appends the message with one write (page cache; disk per mirvo.spool_sync), and notes its
// capability token: only records of tokens this process has used are adopted. in_memory:
// whether the queue has room; false on return when the message stays on disk only (this
// process's backlog, which a message also joins while there is one): spool_periodic loads
// it once there is room, and ref is then empty. reporter: the number of the report sink the
// message reports to (reports_number_of), kept in its record for when it is loaded back. False
// when it could not be
// written: error is the errno, or spool_at_bound (mirvo.spool_max_mb is reached), and the
// message must not be taken.
constexpr int spool_at_bound = -1;
bool spool_append(const async_message &message, uint32_t reporter, bool &in_memory, spool_ref &ref,
                  int &error) noexcept;
// Messages of this process on disk only, not yet loaded.
size_t spool_backlog() noexcept;
// An attempt of the message starts, limited to until_ms (Unix ms): written into its record,
// so that a process adopting it after this one died waits that long before sending it again.
void spool_attempt(const spool_ref &ref, uint64_t until_ms) noexcept;
// The message was delivered, or was refused and will never be sent.
void spool_done(const spool_ref &ref) noexcept;

// Why a message ended undelivered.
struct spool_failure {
    long status = 0;       // the HTTP status, 0 when no answer came
    int curl_code = 0;     // libcurl's result
    const char *error = ""; // libcurl's words for it, or a reason of ours
    unsigned attempts = 1;
    uint64_t first_attempt_ms = 0, last_attempt_ms = 0;
};
// Copies the message to the failed-messages file with the reason, then marks it done. When
// that file cannot take it, the record is marked failed in place: never sent again, left for
// bin/mirvo-failed, and one warning is due (spool_warning).
void spool_dead_letter(const spool_ref &ref, const spool_failure &failure) noexcept;

// A record read back from disk (a backlog message of this process, or one of a process that
// is gone), as a transfer needs it: the Authorization line is back in its place, and the
// terms are the call's own. The views live until the callback returns.
struct spool_adopted {
    const char *url;
    size_t url_length;
    const char *lines;
    size_t lines_length;
    const char *body;
    size_t body_length;
    long ssl_checks;
    const char *cafile;       // nullptr: libcurl's store
    double timeout_seconds;   // of each attempt, 0 = no limit
    bool has_terms;           // false: a record of the earlier format, the taker's own terms apply
    retry_mode retry;
    double deadline_seconds;  // left from now; meaningful only when has_deadline
    bool has_deadline;
    const unsigned char *id;  // 16 bytes, all zero when none
    bool backlog;             // this process's own message (else another's, adopted)
    uint32_t reporter;        // a backlog message's report sink number (0: none)
    spool_ref ref;
};
// Called from a worker thread at start and then every few seconds: fsyncs this process's
// segment when mirvo.spool_sync is due, loads backlog messages and adopts files whose owner
// is gone while room (the caller's queue has room). take() queues one record; false when it
// could not (the queue is full: the record stays on disk, and reading stops there). Returns
// the milliseconds until the next call is due.
using spool_take = bool (*)(void *context, const spool_adopted &record);
long spool_periodic(bool room, spool_take take, void *context) noexcept;

struct spool_counters {
    uint64_t adopted = 0;      // records this process took over from processes that are gone
    uint64_t corrupt = 0;      // frames skipped because their checksum failed
    uint64_t dead_letters = 0; // messages this process wrote to the failed-messages file
    uint64_t kept_failed = 0;  // failed for good while failed.mq could not be written: marked 'F' in place
    uint64_t expired = 0;      // adopted records whose deadline had passed: straight to failed.mq
};
spool_counters spool_stats() noexcept;
// Once per process, after a dead letter found failed.mq unwritable: the text of the one line
// for PHP's error log; false otherwise.
bool spool_warning(char *text, size_t size) noexcept;
// On the PHP thread: writes that line to PHP's error log if it is due (never displayed, never
// through the script's error handler).
void spool_log_warning();

// Rows of php --ri: the directory, and what all its files hold (pending, failed).
void spool_info();

// Around fork, called by the scheduler once its workers are parked: the child gets no files
// (it must not write to, or unlock, its parent's) and starts a segment of its own when it spools.
void spool_before_fork();
void spool_after_fork_in_parent();
void spool_after_fork_in_child();
