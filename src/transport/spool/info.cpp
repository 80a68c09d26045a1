// The spool's rows of php --ri: the directory, and what all its files hold, read frame by
// frame (every process's pending messages, the failed ones, the damage skipped).
#include "transport/spool/spool_files.h"
#include "module/php_mirvo.h"
#include "module/settings.h"

extern "C" {
#include "ext/standard/info.h"
}

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

using namespace spool;

namespace {

// What one file holds: messages to deliver, and failed ones (all of failed.mq's; those a
// spool file had to keep because failed.mq could not take them).
void count_file(int fd, uint64_t size, bool failed_file, uint64_t &pending, uint64_t &failed,
                       uint64_t &corrupt)
{
    const size_t header = failed_file ? (has_magic(fd, failed_magic) ? short_header_size : 0) : spool_header_of(fd);
    if (header == 0) {
        return;
    }
    frame_reader reader(fd, size, header);
    frame_view frame;
    while (reader.next(frame, false)) {
        if (failed_file) {
            failed += frame.state != state_done;
        } else {
            pending += frame.state == state_pending;
            failed += frame.state == state_failed;
        }
    }
    corrupt += reader.corrupt;
}

} // namespace

void spool_info()
{
    // Before this process's first sendAsync, the directory its settings name.
    const bool opened = state != directory_state::unchecked;
    std::string shown = opened ? directory : mirvo_request_settings().spool_dir;
    if (shown.empty() || state == directory_state::off) {
        php_info_print_table_row(2, "spool", "off");
        return;
    }
    // Read even where this process would not write (another user's directory: root or an
    // operator looking at the pool's): only reading, never adopting.
    const char *problem = nullptr;
    const int listed_fd = open_directory(shown, problem, true);
    if (problem) {
        shown += listed_fd < 0 ? " (refused: it " : " (read only: it ";
        shown += problem;
        shown += ")";
    }
    php_info_print_table_row(2, "spool directory", shown.c_str());
    if (listed_fd < 0) {
        return;
    }
    uint64_t pending = 0, failed = 0, corrupt = 0, spool_files = 0, unreadable = 0;
    const int listing_fd = dup(listed_fd);
    if (DIR *listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr) {
        while (dirent *entry = readdir(listing)) {
            const size_t n = strlen(entry->d_name);
            const bool is_failed = strcmp(entry->d_name, failed_name) == 0;
            const bool is_spool = n > 9 && strncmp(entry->d_name, "spool-", 6) == 0 &&
                                  strcmp(entry->d_name + n - 3, ".mq") == 0;
            if (!is_failed && !is_spool) {
                continue;
            }
            struct stat info;
            const int fd = open_regular(listed_fd, entry->d_name, O_RDONLY, info);
            if (fd < 0) {
                unreadable += errno == EACCES;
                continue;
            }
            count_file(fd, static_cast<uint64_t>(info.st_size), is_failed, pending, failed, corrupt);
            spool_files += is_spool;
            close(fd);
        }
        closedir(listing);
    } else if (listing_fd >= 0) {
        close(listing_fd);
    }
    pool_totals totals;
    const bool has_totals = read_totals(listed_fd, totals);
    close(listed_fd);
    char text[64];
    auto row = [&](const char *name, uint64_t value) {
        snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
        php_info_print_table_row(2, name, text);
    };
    row("spool files", spool_files);
    if (unreadable > 0) {
        row("spool files it may not read (not counted)", unreadable);
    }
    row("spool pending", pending);
    row("spool failed", failed);
    row("spool damaged records", corrupt);
    const spool_counters now = spool_stats();
    row("spool adopted (this process)", now.adopted);
    // Every process's additions so far, this one's included up to its last (see totals.cpp).
    row("async delivered (all processes)", totals.delivered);
    row("async failed (all processes)", totals.failed);
    row("async retried (all processes)", totals.retried);
    if (has_totals) {
        const time_t seconds = static_cast<time_t>(totals.updated_ms / 1000);
        struct tm utc;
        gmtime_r(&seconds, &utc);
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    }
    php_info_print_table_row(2, "async totals updated", has_totals ? text : "never");
}
