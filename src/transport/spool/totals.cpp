// The pool's totals: what every process of a spool directory delivered, gave up on and
// retried, added up in one small file of the directory (totals_name) that outlives them, for
// php --ri to show. Each process adds what it counted since its last addition, at most once
// per publish_interval_ms (from a worker's periodic pass) and once more when it shuts down,
// under an exclusive flock of the file; a process that is killed loses what it had not added
// yet. The file: "MIRVOTT1", u64 delivered, u64 failed, u64 retried, u64 last addition (Unix
// ms), u32 CRC-32C of the four numbers, u32 0 (little-endian, 48 bytes). It holds no message,
// so others than the owner may read it (mode 0644 before the umask; the directory decides).
#include "transport/spool/spool_files.h"
#include "transport/async/pool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace spool {

namespace {

constexpr char totals_magic[8] = {'M', 'I', 'R', 'V', 'O', 'T', 'T', '1'};
constexpr size_t totals_size = 48;
constexpr uint64_t publish_interval_ms = 1000;

// What this process has added to the file so far (a forked child starts from zero, as its
// counters do), and who is adding now: one thread at a time.
pool_totals published;
std::atomic<bool> publishing{false};
std::atomic<uint64_t> next_publish_ms{0};

void encode(const pool_totals &t, unsigned char (&out)[totals_size])
{
    unsigned char *at = out;
    memcpy(at, totals_magic, sizeof totals_magic);
    at += sizeof totals_magic;
    put<uint64_t>(at, t.delivered);
    put<uint64_t>(at, t.failed);
    put<uint64_t>(at, t.retried);
    put<uint64_t>(at, t.updated_ms);
    put<uint32_t>(at, crc32c(0, out + sizeof totals_magic, 32));
    put<uint32_t>(at, 0);
}

bool decode(const unsigned char (&in)[totals_size], pool_totals &t)
{
    if (memcmp(in, totals_magic, sizeof totals_magic) != 0 ||
        get<uint32_t>(in + 40) != crc32c(0, in + sizeof totals_magic, 32)) {
        return false;
    }
    t.delivered = get<uint64_t>(in + 8);
    t.failed = get<uint64_t>(in + 16);
    t.retried = get<uint64_t>(in + 24);
    t.updated_ms = get<uint64_t>(in + 32);
    return true;
}

// Adds what the process counted since the last time. A file that does not check out (a crash
// of the machine in the middle of a write) starts again from this process's share.
void publish() noexcept
{
    bool idle = false;
    if (!publishing.compare_exchange_strong(idle, true)) {
        return;
    }
    const async_counters now = async_stats();
    const pool_totals add{now.delivered - published.delivered, now.failed - published.failed,
                          now.retried - published.retried, 0};
    if ((add.delivered | add.failed | add.retried) != 0 && directory_fd >= 0) {
        struct stat info;
        const int fd = open_regular(directory_fd, totals_name, O_RDWR | O_CREAT, info, 0644);
        if (fd >= 0 && flock(fd, LOCK_EX) == 0) {
            unsigned char bytes[totals_size];
            pool_totals total;
            if (pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes) || !decode(bytes, total)) {
                total = pool_totals();
            }
            total.delivered += add.delivered;
            total.failed += add.failed;
            total.retried += add.retried;
            total.updated_ms = now_ms();
            encode(total, bytes);
            if (pwrite(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)) {
                published.delivered = now.delivered;
                published.failed = now.failed;
                published.retried = now.retried;
            }
        }
        if (fd >= 0) {
            close(fd); // and with it the lock
        }
    }
    publishing.store(false);
}

} // namespace

bool read_totals(int directory, pool_totals &out)
{
    struct stat info;
    const int fd = open_regular(directory, totals_name, O_RDONLY, info);
    if (fd < 0) {
        return false;
    }
    // Read without the lock (a reader of another user must not be made to wait by it): a read
    // that meets a write in progress fails its checksum and is tried again.
    bool ok = false;
    unsigned char bytes[totals_size];
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        ok = pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes) && decode(bytes, out);
    }
    close(fd);
    return ok;
}

void totals_after_fork_in_child()
{
    published = pool_totals();
    publishing.store(false);
    next_publish_ms.store(0);
}

} // namespace spool

using namespace spool;

void spool_publish_totals(bool last) noexcept
{
    if (!spool_enabled()) {
        return;
    }
    const uint64_t now = monotonic_ms();
    uint64_t due = next_publish_ms.load(std::memory_order_relaxed);
    if (!last && (now < due || !next_publish_ms.compare_exchange_strong(due, now + publish_interval_ms))) {
        return;
    }
    publish();
}
