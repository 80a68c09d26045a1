// Dead letters: failed.mq, where a message that ended undelivered goes with its reason (read
// by bin/mirvo-failed). A final outcome stays final when failed.mq cannot take it: the record
// is marked failed in place, and one line goes to PHP's error log. failed_fd and the warning
// state are guarded by spool_mutex.
#include "transport/spool/spool_files.h"
#include "module/php_mirvo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace spool {
namespace {

int failed_fd = -1;
// The one warning about a failed.mq that cannot be written, for the PHP thread to log.
bool failed_warning_due = false, failed_warned = false;
int failed_errno = 0;
// Set with failed_warning_due: every sendAsync call looks, so it looks without the lock.
std::atomic<bool> warning_waiting{false};

} // namespace

// The file is opened on first use and again whenever its name no longer leads to the file
// held (removed, or rotated away and created anew), so that no dead letter goes to a file
// nobody will read.
bool append_failed(const unsigned char *frame, size_t n, int &error)
{
    for (int round = 0; round < 4; ++round) {
        struct stat held, named;
        if (failed_fd >= 0 && (fstat(failed_fd, &held) != 0 ||
                               fstatat(directory_fd, failed_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                               held.st_ino != named.st_ino || held.st_dev != named.st_dev)) {
            close(failed_fd);
            failed_fd = -1;
        }
        if (failed_fd < 0) {
            failed_fd = open_regular(directory_fd, failed_name, O_WRONLY | O_APPEND | O_CREAT, held);
            if (failed_fd < 0) {
                error = errno;
                return false;
            }
        }
        // The tool takes the same lock around what it rewrites.
        if (flock(failed_fd, LOCK_EX) != 0) {
            error = errno;
            return false;
        }
        // Rotated between the look and the lock: the new file is the one to write.
        if (fstatat(directory_fd, failed_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || fstat(failed_fd, &held) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
            flock(failed_fd, LOCK_UN);
            continue;
        }
        bool written = true;
        errno = 0;
        if (held.st_size == 0) {
            written = write(failed_fd, failed_magic, file_header_size) == static_cast<ssize_t>(file_header_size);
        }
        if (written) {
            const ssize_t n_written = write(failed_fd, frame, n);
            written = n_written == static_cast<ssize_t>(n);
            if (!written && n_written > 0 && fstat(failed_fd, &held) == 0) {
                // A partial frame would read as a torn one: take it back.
                if (ftruncate(failed_fd, held.st_size - n_written) != 0) {
                    written = false;
                }
            }
        }
        if (!written) {
            error = errno ? errno : ENOSPC;
        }
        flock(failed_fd, LOCK_UN);
        return written;
    }
    error = EAGAIN;
    return false;
}

void close_failed()
{
    if (failed_fd >= 0) {
        close(failed_fd);
        failed_fd = -1;
    }
}

void failed_after_fork_in_child()
{
    close_failed();
}

} // namespace spool

using namespace spool;

void spool_dead_letter(const spool_ref &ref, const spool_failure &failure) noexcept
{
    if (!ref.file) {
        return;
    }
    pthread_mutex_lock(&spool_mutex);
    spool_file *file = ref.file;
    const int fd = file->fd;
    bool stored = false;
    int error = EIO;
    if (fd >= 0) {
        unsigned char head[frame_header_size];
        const size_t header = file->header;
        try {
            if (pread(fd, head, header, static_cast<off_t>(ref.offset)) == static_cast<ssize_t>(header)) {
                const uint32_t length = get<uint32_t>(head + 4);
                const size_t error_length = strlen(failure.error);
                std::vector<unsigned char> frame(short_header_size + failed_fixed_size + error_length + length);
                unsigned char *at = frame.data();
                const uint32_t payload = static_cast<uint32_t>(frame.size() - short_header_size);
                put<uint32_t>(at, frame_magic);
                put<uint32_t>(at, payload);
                put<uint32_t>(at, 0);
                put<char>(at, state_pending);
                put<uint8_t>(at, kind_failed);
                for (int i = 0; i < 7; ++i) {
                    put<uint8_t>(at, 0);
                }
                const uint64_t taken_ms = now_ms();
                uint64_t id = crc32c(static_cast<uint32_t>(getpid()), &ref.offset, sizeof ref.offset);
                id = (id << 32) | crc32c(static_cast<uint32_t>(taken_ms), file->name.data(), file->name.size());
                put<uint64_t>(at, id);
                put<int64_t>(at, failure.status);
                put<int32_t>(at, failure.curl_code);
                put<uint32_t>(at, failure.attempts);
                put<uint64_t>(at, failure.first_attempt_ms ? failure.first_attempt_ms : taken_ms);
                put<uint64_t>(at, failure.last_attempt_ms ? failure.last_attempt_ms : taken_ms);
                put<uint32_t>(at, static_cast<uint32_t>(error_length));
                memcpy(at, failure.error, error_length);
                at += error_length;
                if (pread(fd, at, length, static_cast<off_t>(ref.offset + header)) == static_cast<ssize_t>(length)) {
                    uint32_t sum = crc32c(0, &payload, 4);
                    sum = crc32c(sum, frame.data() + short_header_size, payload);
                    memcpy(frame.data() + 8, &sum, 4);
                    stored = append_failed(frame.data(), frame.size(), error);
                }
            }
        } catch (...) {
            error = ENOMEM;
        }
        if (stored) {
            const char done = state_done;
            write_all_at(fd, &done, 1, static_cast<off_t>(ref.offset + state_offset));
            ++counters.dead_letters;
        } else {
            // Its outcome is final all the same: marked failed in place, it is never sent
            // again, and the tool and php --ri find it here.
            const char failed = state_failed;
            if (write_all_at(fd, &failed, 1, static_cast<off_t>(ref.offset + state_offset))) {
                ++counters.kept_failed;
            }
            file->kept = true;
            if (!failed_warning_due && !failed_warned) {
                failed_warning_due = true;
                failed_errno = error;
                warning_waiting.store(true, std::memory_order_release);
            }
        }
        finish(file);
    }
    pthread_mutex_unlock(&spool_mutex);
}

bool spool_warning(char *text, size_t size) noexcept
{
    pthread_mutex_lock(&spool_mutex);
    const bool due = failed_warning_due && !failed_warned;
    if (due) {
        failed_warned = true;
        warning_waiting.store(false, std::memory_order_relaxed);
        snprintf(text, size,
                 "mirvo: the failed-messages file %s/%s cannot be written (%s); messages that failed for good "
                 "stay in the spool files, marked failed (bin/mirvo-failed lists them)",
                 directory.c_str(), failed_name, strerror(failed_errno));
    }
    pthread_mutex_unlock(&spool_mutex);
    return due;
}

void spool_log_warning()
{
    if (!spool_enabled() || !warning_waiting.load(std::memory_order_acquire)) {
        return; // nothing is due: no lock on every call
    }
    char text[768];
    if (spool_warning(text, sizeof text)) {
        php_log_err_with_severity(text, LOG_WARNING);
    }
}
