// The write-ahead spool behind sendAsync (mirvo.spool_dir): every message taken is first
// written to this process's spool file, so that it outlives the process however it ends,
// and is marked done once delivered or given up. A process that finds the file of one that
// is gone adopts it and delivers the records whose capability token it knows.
//
// Files, all in the spool directory:
//   spool-<pid>-<random>.mq   one per process, locked (flock) by its live owner
//   failed.mq                 messages that ended undelivered, with the reason (bin/mirvo-failed)
// Both start with an 8-byte magic ("MIRVOSP1" / "MIRVOFL1"), then frames:
//   u32 0x4652564d ("MVRF")  u32 payload length  u32 CRC-32C of length and payload
//   u8 state ('P' pending, 'D' done: outside the checksum, rewritten in place)  payload
// A message payload (little-endian):
//   u8 kind 1, u8 has_token, u16 0, i32 ssl_checks, u64 taken (Unix ms), u8[32] token hash,
//   u32 url length, u32 base length (the fabric URL; the topic follows), u32 lines length,
//   u32 auth_at (where the Authorization line stood among the lines), u32 body length,
//   url, header lines (each ending in NUL, without the Authorization line), body
// A failed payload: u8 kind 2, u8[7] 0, u8[8] id, i64 status (0: no answer), i32 libcurl code,
//   u32 attempts, u64 first attempt, u64 last attempt (Unix ms), u32 error length, error text,
//   then a whole message payload.
// The token itself is never written: a record carries SHA-256("mirvo spool token\n" + token).
// A frame whose checksum fails (torn, corrupted) is skipped and counted; reading resumes at
// the next frame that checks out.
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
// Closes this process's files at module shutdown; a file without pending records is removed.
void spool_shutdown();
bool spool_enabled();

// Appends the message with one write (page cache; disk per mirvo.spool_sync), and notes its
// capability token: only records of tokens this process has used are adopted. False when it
// could not be written: error is the errno, and the message must not be taken.
bool spool_append(const async_message &message, spool_ref &ref, int &error) noexcept;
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
// that file cannot take it, the message stays pending for the next process.
void spool_dead_letter(const spool_ref &ref, const spool_failure &failure) noexcept;

// A record of a process that is gone, as a transfer needs it: the Authorization line is
// back in its place. The views live until the callback returns.
struct spool_adopted {
    const char *url;
    size_t url_length;
    const char *lines;
    size_t lines_length;
    const char *body;
    size_t body_length;
    long ssl_checks;
    const char *cafile;     // as this process last sent with the token
    double timeout_seconds; // likewise
    spool_ref ref;
};
// Called from a worker thread at start and then every few seconds: fsyncs this process's
// file when mirvo.spool_sync is due, and adopts files whose owner is gone when adoption is due
// and wanted (the caller's queue has room). take() queues one record; false when it could
// not (the record stays pending on disk). Returns the milliseconds until the next call is due.
using spool_take = bool (*)(void *context, const spool_adopted &record);
long spool_periodic(bool adopt_wanted, spool_take take, void *context) noexcept;

struct spool_counters {
    uint64_t adopted = 0;      // records this process took over from processes that are gone
    uint64_t corrupt = 0;      // frames skipped because their checksum failed
    uint64_t dead_letters = 0; // messages this process wrote to the failed-messages file
};
spool_counters spool_stats() noexcept;

// Rows of php --ri: the directory, and what all its files hold (pending, failed).
void spool_info();

// Around fork, called by the scheduler once its workers are parked: the child gets no files
// (it must not write to, or unlock, its parent's) and starts a file of its own when it spools.
void spool_before_fork();
void spool_after_fork_in_parent();
void spool_after_fork_in_child();
