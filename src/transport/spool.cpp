// The write-ahead spool: file format, locking and adoption (layout in spool.h).
//
// One mutex guards this process's files and the known tokens; no call holds it across
// anything slower than a write to the page cache. Adoption and fdatasync run on a worker
// thread outside it.
#include "transport/spool.h"
#include "module/php_mirvo.h"
#include "module/settings.h"

extern "C" {
#include "ext/standard/info.h"
}

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

// The first eight bytes tell a spool file from the failed-messages file. Both hold the same kind
// of frames after them, and a reader leaves a file alone when these bytes do not match.
constexpr char spool_magic[8] = {'M', 'I', 'R', 'V', 'O', 'S', 'P', '1'};
constexpr char failed_magic[8] = {'M', 'I', 'R', 'V', 'O', 'F', 'L', '1'};
constexpr size_t file_header_size = 8;
constexpr uint32_t frame_magic = 0x4652564d; // "MVRF" on disk
constexpr size_t frame_header_size = 13;     // magic, length, checksum, state
// The state byte sits between checksum and payload, and the checksum skips it. That is what lets a
// finished record be marked by overwriting one byte in place, with nothing to recompute.
constexpr size_t state_offset = 12;
constexpr char state_pending = 'P';
constexpr char state_done = 'D';
constexpr uint8_t kind_message = 1;
constexpr uint8_t kind_failed = 2;
constexpr size_t token_hash_size = 32;
// Kind, token flag, two zero bytes, ssl_checks, time, token hash, then five lengths: 1 + 1 + 2 + 4
// + 8 + 32 + 20 = 68 bytes. spool_append writes this order and parse_message reads it by fixed
// offsets, so the two must change together.
constexpr size_t message_fixed_size = 1 + 1 + 2 + 4 + 8 + token_hash_size + 5 * 4;
// Eight bytes of kind and padding, id, status, curl code, attempts, first and last attempt, error
// length: 52 bytes. The error text and the original payload follow.
constexpr size_t failed_fixed_size = 8 + 8 + 8 + 4 + 4 + 8 + 8 + 4;
constexpr char failed_name[] = "failed.mq";
// A finished own file is cut back to its header once it has grown past this.
constexpr uint64_t reuse_size = 1 << 20;
constexpr long adoption_period_ms = 2000;

// CRC-32C (Castagnoli), slicing by 8.
struct crc_tables {
    // t[0] is the usual byte-at-a-time table; t[s][i] is the effect of byte i once s more zero
    // bytes have passed through. This lets crc32c fold eight bytes with eight lookups.
    uint32_t t[8][256];
    crc_tables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                // The subtraction gives all ones when the low bit is set and zero otherwise, so
                // the reflected polynomial is applied without a branch.
                c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1)));
            }
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (int s = 1; s < 8; ++s) {
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
            }
        }
    }
};
const crc_tables crc;

// Calls can be chained: the inversion on entry undoes the one on exit, so crc32c(crc32c(0, A), B)
// equals the checksum of A followed by B. A frame's checksum is built this way from separate
// pieces. With n zero the state comes back unchanged.
uint32_t crc32c(uint32_t state, const void *data, size_t n)
{
    auto *p = static_cast<const unsigned char *>(data);
    uint32_t c = ~state;
    while (n >= 8) {
        uint32_t lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
        // Only the first four bytes mix with the running value, which is 32 bits wide. The first
        // byte has seven more to pass and so uses t[7]; the last uses t[0].
        lo ^= c;
        c = crc.t[7][lo & 0xff] ^ crc.t[6][(lo >> 8) & 0xff] ^ crc.t[5][(lo >> 16) & 0xff] ^ crc.t[4][lo >> 24] ^
            crc.t[3][hi & 0xff] ^ crc.t[2][(hi >> 8) & 0xff] ^ crc.t[1][(hi >> 16) & 0xff] ^ crc.t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) {
        c = (c >> 8) ^ crc.t[0][(c ^ *p++) & 0xff];
    }
    return ~c;
}

// Little-endian field writers and readers (the machines we run on are little-endian; the
// format says so explicitly for the tool that reads it).
template <typename T> void put(unsigned char *&at, T value)
{
    // memcpy because fields in a frame are not aligned for their type. The cursor moves on by the
    // size of T, so the template argument at each call fixes the width on disk.
    memcpy(at, &value, sizeof value);
    at += sizeof value;
}
template <typename T> T get(const unsigned char *at)
{
    T value;
    memcpy(&value, at, sizeof value);
    return value;
}

// Wall-clock time, for stamps that are stored in records and must mean something to another
// process. Intervals use monotonic_ms, which does not jump when the clock is set.
uint64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec / 1000000);
}

uint64_t monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec / 1000000);
}

// SHA-256 over a fixed prefix and the token, as 32 raw bytes. The prefix keeps the result
// different from a plain hash of the token. An empty string means the digest failed, and callers
// must test for it. Changing the prefix would make records already on disk unmatchable.
std::string token_hash(const char *token, size_t length)
{
    static const char prefix[] = "mirvo spool token\n";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool done = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) &&
                EVP_DigestUpdate(context, prefix, sizeof prefix - 1) && EVP_DigestUpdate(context, token, length) &&
                EVP_DigestFinal_ex(context, digest, &size) && size == token_hash_size;
    EVP_MD_CTX_free(context);
    return done ? std::string(reinterpret_cast<char *>(digest), token_hash_size) : std::string();
}

} // namespace

// One file this process has opened, its own or an adopted one. Nodes are never freed and fd goes
// to -1 when the file is closed, so a spool_ref still held by a worker stays valid to look at. The
// fields are guarded by spool_mutex once the node is linked.
struct spool_file {
    int fd = -1;
    std::string name; // within the directory
    bool own = false;
    uint64_t end = 0;     // own file: where the next frame goes
    size_t pending = 0;   // records of this file that this process holds in memory
    size_t foreign = 0;   // adopted file: pending records left for other processes
    bool kept = false;    // a record ended here without its done mark: never cut or remove the file
    bool dirty = false;   // own file: written since the last fdatasync
    spool_file *next = nullptr;
};

namespace {

enum class directory_state { unchecked, off, ready, refused };

pthread_mutex_t spool_mutex = PTHREAD_MUTEX_INITIALIZER;
// Leaves unchecked once, in spool_open, and does not change after that. The directory and sync_ms
// are set before it, so code that has seen another value may read them without the mutex.
std::atomic<directory_state> state{directory_state::unchecked};
std::string directory;
long sync_ms = 0;
// Opened on first need and then left open, through shutdown and fork too, so adoption can use it
// outside the mutex.
int directory_fd = -1;
// Every file this process has opened, kept (closed) after use: a record freed elsewhere may
// still point to it.
spool_file *files = nullptr;
spool_file *own = nullptr;
// How this process last sent with a token: adopted records of that token go out the same way.
struct token_use {
    std::string token;
    std::string cafile;
    bool has_cafile = false;
    double timeout_seconds = 0;
};
// Tokens used with sendAsync, by hash; the last one, to skip hashing on repeated calls.
std::map<std::string, token_use> *known_tokens = nullptr;
// Points into known_tokens. Map nodes do not move and entries are not erased, so the pointers
// last; erasing an entry would require clearing both.
token_use *last_use = nullptr;
const std::string *last_hash = nullptr;
bool known_without_token = false;
token_use *without_token = nullptr;
// Goes up with each new token. A seen_file entry from an earlier generation no longer counts,
// because the file may hold records of the token just learned.
unsigned token_generation = 0;
spool_counters counters;
uint64_t next_sync_ms = 0;
uint64_t next_adoption_ms = 0;
// Set while one thread runs adopt_all without the mutex, so that a second thread does not start
// another pass.
bool adopting = false;
int failed_fd = -1;
// Files found to hold nothing for this process, unchanged since: name → size, mtime, token generation.
struct seen_file {
    off_t size;
    timespec mtime;
    unsigned generation;
};
std::map<std::string, seen_file> *nothing_for_us = nullptr;

// Checks the directory as the user the scripts run as; the reason it is unfit, or nullptr.
const char *directory_problem(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? "does not exist" : "cannot be read";
    }
    if (!S_ISDIR(info.st_mode)) {
        return "is not a directory";
    }
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        return "is writable by other users";
    }
    if (info.st_uid != geteuid()) {
        return "belongs to another user";
    }
    return nullptr;
}

// Retries after a signal and after a short write until all n bytes are out. On failure errno is
// set, also when pwrite reports zero bytes, since own_file passes errno on.
bool write_all_at(int fd, const void *data, size_t n, off_t at)
{
    auto *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t written = pwrite(fd, p, n, at);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        p += written;
        n -= static_cast<size_t>(written);
        at += written;
    }
    return true;
}

void link_file(spool_file *file)
{
    file->next = files;
    files = file;
}

// With spool_mutex held: this process's file, created on first use. It is locked before it
// gets its name, so no other process ever sees it unlocked and takes it for a dead one's.
spool_file *own_file(int &error)
{
    // After a shutdown or in a forked child own is null, so the next append starts a new file
    // rather than reusing a closed one.
    if (own && own->fd >= 0) {
        return own;
    }
    if (directory_fd < 0) {
        directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory_fd < 0) {
            error = errno;
            return nullptr;
        }
    }
    // The process id alone could match a file left by a dead process with the same id, hence the
    // random part. If /dev/urandom cannot be read the bytes stay zero.
    char name[64], temporary[80];
    unsigned char random[4] = {};
    int urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (urandom >= 0) {
        if (read(urandom, random, sizeof random) != static_cast<ssize_t>(sizeof random)) {
            memset(random, 0, sizeof random);
        }
        close(urandom);
    }
    snprintf(name, sizeof name, "spool-%ld-%02x%02x%02x%02x.mq", static_cast<long>(getpid()), random[0], random[1],
             random[2], random[3]);
    // The leading dot keeps the half-made file out of adopt_all, which takes only names beginning
    // with "spool-".
    snprintf(temporary, sizeof temporary, ".%s.new", name);
    const int fd = openat(directory_fd, temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !write_all_at(fd, spool_magic, file_header_size, 0) ||
        renameat(directory_fd, temporary, directory_fd, name) != 0) {
        // errno is saved first, because close and unlinkat may overwrite it.
        error = errno;
        close(fd);
        unlinkat(directory_fd, temporary, 0);
        return nullptr;
    }
    auto *file = new (std::nothrow) spool_file;
    if (!file) {
        error = ENOMEM;
        close(fd);
        unlinkat(directory_fd, name, 0);
        return nullptr;
    }
    file->fd = fd;
    file->name = name;
    file->own = true;
    file->end = file_header_size;
    // Linked so that shutdown, fork handling and the scan for files already held can find it. The
    // open descriptor carries the lock, so the file counts as owned for as long as fd stays open.
    link_file(file);
    own = file;
    return file;
}

void note_use(token_use &use, const async_message &m)
{
    const bool has_cafile = m.cafile != nullptr;
    // The path is compared by content and copied only when it differs, so repeated sends with the
    // same settings allocate nothing. A null cafile is kept apart from an empty one by has_cafile.
    if (use.has_cafile != has_cafile || (has_cafile && use.cafile != m.cafile)) {
        use.cafile = has_cafile ? m.cafile : "";
        use.has_cafile = has_cafile;
    }
    use.timeout_seconds = m.timeout_seconds;
}

// With spool_mutex held: the token's hash, remembering the token (and how it was sent) for
// adoption.
const std::string *note_token(const char *token, size_t length, const async_message &m)
{
    // The usual case is the same token as in the last call, and then the hash is not computed
    // again. Otherwise the map is searched by hash, and null is returned if hashing fails.
    if (!(last_use && last_use->token.size() == length && memcmp(last_use->token.data(), token, length) == 0)) {
        std::string hash = token_hash(token, length);
        if (hash.empty()) {
            return nullptr;
        }
        auto [at, added] = known_tokens->try_emplace(hash);
        if (added) {
            at->second.token.assign(token, length);
            ++token_generation;
        }
        last_use = &at->second;
        last_hash = &at->first;
    }
    note_use(*last_use, m);
    return last_hash;
}

// With spool_mutex held. Closes a file this process no longer needs; an adopted file with
// nothing left for anyone is removed first (still locked, so no one else can be reading it).
void release_file(spool_file *file, bool remove)
{
    if (file->fd < 0) {
        return;
    }
    if (remove) {
        // The name goes before the close, because closing drops the lock. In the other order
        // another process could lock the file and start adopting it in between.
        unlinkat(directory_fd, file->name.c_str(), 0);
    }
    close(file->fd);
    file->fd = -1;
}

// One frame of a file being read: where it starts and its payload.
struct frame_view {
    uint64_t offset;
    const unsigned char *payload;
    uint32_t length;
    char state;
};

// Checks the frame at the given offset and fills in the view only if it is whole. The payload
// pointer leads into bytes, so the view is good only while that vector is unchanged.
bool frame_at(const std::vector<unsigned char> &bytes, size_t at, frame_view &frame)
{
    if (at + frame_header_size > bytes.size() || get<uint32_t>(&bytes[at]) != frame_magic) {
        return false;
    }
    const uint32_t length = get<uint32_t>(&bytes[at + 4]);
    // Subtracting from the space left cannot wrap, as the line above has proved the header fits.
    // With 100 bytes and a frame at 8, a length up to 100 - 8 - 13 = 79 passes.
    if (length > bytes.size() - at - frame_header_size) {
        return false;
    }
    // Length first, then payload, as spool_append and spool_dead_letter sum them. Covering the
    // length means a damaged one is noticed even if it still fits the file.
    uint32_t sum = crc32c(0, &bytes[at + 4], 4);
    sum = crc32c(sum, &bytes[at + frame_header_size], length);
    if (sum != get<uint32_t>(&bytes[at + 8])) {
        return false;
    }
    frame = {at, &bytes[at + frame_header_size], length, static_cast<char>(bytes[at + state_offset])};
    return true;
}

// Every frame that checks out, in order; a stretch that does not (torn or corrupted) counts
// once and reading goes on at the next frame that does.
template <typename Visit> size_t each_frame(const std::vector<unsigned char> &bytes, Visit &&visit)
{
    size_t corrupt = 0;
    size_t at = file_header_size;
    frame_view frame;
    // Fewer than 13 bytes left cannot hold a header, so the loop ends there and such a tail is not
    // counted as corrupt.
    while (at + frame_header_size <= bytes.size()) {
        if (frame_at(bytes, at, frame)) {
            visit(frame);
            at += frame_header_size + frame.length;
            continue;
        }
        ++corrupt;
        // A damaged body with an intact length: the next frame starts where it says.
        const size_t claimed = at + frame_header_size + get<uint32_t>(&bytes[at + 4]);
        // A damaged frame at 8 that claims 50 bytes points to 8 + 13 + 50 = 71, and if a good
        // frame starts there the body is skipped in one step. Without this jump, the byte search
        // could stop at something inside the damaged body that looks like a frame.
        if (get<uint32_t>(&bytes[at]) == frame_magic && claimed > at && frame_at(bytes, claimed, frame)) {
            at = claimed;
            continue;
        }
        // The length cannot be relied on here, so every following offset is tried until a frame
        // checks out or the data ends. The whole stretch has been counted once, above.
        size_t next = at + 1;
        while (next + frame_header_size <= bytes.size() && !frame_at(bytes, next, frame)) {
            ++next;
        }
        at = next;
    }
    return corrupt;
}

// Reads up to the size seen by fstat; anything appended later is left out, and a file that shrinks
// meanwhile gives a shorter result. True guarantees at least the eight header bytes, which lets
// callers compare the magic without checking the size.
bool read_whole(int fd, std::vector<unsigned char> &bytes)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return false;
    }
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return got >= file_header_size;
}

// A message record taken apart in place. The pointers lead into the payload and the strings are
// not null-terminated, so the lengths must go with them.
struct message_view {
    bool has_token;
    int32_t ssl_checks;
    const unsigned char *hash;
    uint32_t url_length, base_length, lines_length, auth_at, body_length;
    const char *url, *lines, *body;
};

bool parse_message(const unsigned char *p, size_t n, message_view &m)
{
    if (n < message_fixed_size || p[0] != kind_message) {
        return false;
    }
    m.has_token = p[1] != 0;
    m.ssl_checks = get<int32_t>(p + 4);
    // Offsets into the payload: kind at 0, token flag at 1, ssl_checks at 4, time at 8, hash at
    // 16, lengths from 48, data from 68. The time is not read here.
    m.hash = p + 16;
    const unsigned char *at = p + 16 + token_hash_size;
    m.url_length = get<uint32_t>(at);
    m.base_length = get<uint32_t>(at + 4);
    m.lines_length = get<uint32_t>(at + 8);
    m.auth_at = get<uint32_t>(at + 12);
    m.body_length = get<uint32_t>(at + 16);
    // Summed in 64 bits, as three 32-bit lengths could wrap to a small number and pass the test.
    // The sum must match the rest of the payload exactly, and auth_at and base_length must lie
    // within their parts, because adoption splits the header lines at auth_at.
    const uint64_t total = uint64_t{m.url_length} + m.lines_length + m.body_length;
    if (total != n - message_fixed_size || m.auth_at > m.lines_length || m.base_length > m.url_length) {
        return false;
    }
    m.url = reinterpret_cast<const char *>(p + message_fixed_size);
    m.lines = m.url + m.url_length;
    m.body = m.lines + m.lines_length;
    return true;
}

// Adds to the totals rather than setting them, so one corrupt count can serve several files. It
// takes no file lock and the result is a snapshot. A file with the wrong magic adds nothing.
void count_pending(int fd, bool failed_file, uint64_t &pending, uint64_t &corrupt)
{
    std::vector<unsigned char> bytes;
    if (!read_whole(fd, bytes) ||
        memcmp(bytes.data(), failed_file ? failed_magic : spool_magic, file_header_size) != 0) {
        return;
    }
    corrupt += each_frame(bytes, [&](const frame_view &frame) {
        pending += frame.state != state_done;
    });
}

// Adopts one file if its owner is gone (its lock is free). With adopting set, spool_mutex not held.
void adopt_file(const char *name, spool_take take, void *context)
{
    const int fd = openat(directory_fd, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    struct stat held, listed;
    // Locked by a live owner or another adopter; or removed (or replaced) meanwhile.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 ||
        fstatat(directory_fd, name, &listed, AT_SYMLINK_NOFOLLOW) != 0 || held.st_ino != listed.st_ino ||
        held.st_dev != listed.st_dev || !S_ISREG(held.st_mode)) {
        close(fd);
        return;
    }
    pthread_mutex_lock(&spool_mutex);
    // Taken before the file is read. If a token is learned during the scan, the entry stored at
    // the end carries the older number and the file is read again next time.
    const unsigned generation = token_generation;
    auto seen = nothing_for_us->find(name);
    const bool unchanged = seen != nothing_for_us->end() && seen->second.size == held.st_size &&
                           seen->second.mtime.tv_sec == held.st_mtim.tv_sec &&
                           seen->second.mtime.tv_nsec == held.st_mtim.tv_nsec &&
                           seen->second.generation == generation;
    pthread_mutex_unlock(&spool_mutex);
    if (unchanged) {
        close(fd);
        return;
    }

    std::vector<unsigned char> bytes;
    if (!read_whole(fd, bytes) || memcmp(bytes.data(), spool_magic, file_header_size) != 0) {
        close(fd); // not ours to judge: someone else's file of that name
        return;
    }
    auto *file = new (std::nothrow) spool_file;
    if (!file) {
        close(fd);
        return;
    }
    file->fd = fd;
    file->name = name;
    // Held until every record is read: a worker that delivers the first ones at once must not
    // release the file under the loop.
    file->pending = 1;
    size_t total = 0, taken = 0;
    std::string lines;
    const size_t corrupt = each_frame(bytes, [&](const frame_view &frame) {
        if (frame.state == state_done) {
            return;
        }
        // Counted before parsing and token lookup, so a pending record that cannot be parsed or
        // whose token is unknown ends up in foreign and keeps the file from being removed.
        ++total;
        message_view m;
        if (!parse_message(frame.payload, frame.length, m)) {
            return;
        }
        token_use use;
        bool known = false;
        pthread_mutex_lock(&spool_mutex);
        try {
            if (!m.has_token && known_without_token) {
                // Copied under the mutex, because a send on another thread may change the stored
                // settings while this record is being put together.
                use = *without_token;
                known = true;
            } else if (m.has_token) {
                auto found = known_tokens->find(std::string(reinterpret_cast<const char *>(m.hash), token_hash_size));
                if (found != known_tokens->end()) {
                    use = found->second;
                    known = true;
                }
            }
        } catch (...) {
            known = false;
        }
        pthread_mutex_unlock(&spool_mutex);
        if (!known) {
            return;
        }
        try {
            // Puts back the Authorization line that spool_append cut out, with the null byte that
            // ends it. With 41 bytes of lines, auth_at 20 and a token of 3 characters, the result
            // is 20 + (15 + 3 + 1) + 21 = 60 bytes.
            lines.assign(m.lines, m.auth_at);
            if (m.has_token) {
                lines.append("Authorization: ").append(use.token).push_back('\0');
            }
            lines.append(m.lines + m.auth_at, m.lines_length - m.auth_at);
        } catch (...) {
            return;
        }
        // The pointers lead into bytes, lines and use. lines is rewritten for the next frame and
        // use ends with this one, so take must copy whatever it wants to keep.
        spool_adopted record{m.url,
                             m.url_length,
                             lines.data(),
                             lines.size(),
                             m.body,
                             m.body_length,
                             m.ssl_checks,
                             use.has_cafile ? use.cafile.c_str() : nullptr,
                             use.timeout_seconds,
                             spool_ref{file, frame.offset}};
        pthread_mutex_lock(&spool_mutex);
        ++file->pending; // before take: a worker may deliver it at once
        pthread_mutex_unlock(&spool_mutex);
        // If the record is refused, the count is taken back and the frame stays pending on disk,
        // part of foreign.
        if (take(context, record)) {
            ++taken;
        } else {
            pthread_mutex_lock(&spool_mutex);
            --file->pending;
            pthread_mutex_unlock(&spool_mutex);
        }
    });

    pthread_mutex_lock(&spool_mutex);
    counters.corrupt += corrupt;
    counters.adopted += taken;
    // Set before the hold on pending is dropped. finish reads foreign when the last record ends,
    // and until then the extra count keeps it from getting that far.
    file->foreign = total - taken;
    link_file(file);
    // Remembered only when pending records exist and none was taken. The next pass can then skip
    // the file by size and time instead of reading it all again.
    if (taken == 0 && total > 0) {
        try {
            (*nothing_for_us)[name] = {held.st_size, held.st_mtim, generation};
        } catch (...) {
        }
    }
    // Drops the hold taken before the loop. If the count is zero, no record was taken or the
    // workers have already finished them all; otherwise the last finish closes the file. A file
    // whose frames are all done has total 0, so it is removed here.
    if (--file->pending == 0) {
        release_file(file, file->foreign == 0 && !file->kept);
    }
    pthread_mutex_unlock(&spool_mutex);
}

void adopt_all(spool_take take, void *context)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate and
    // directory_fd stays open.
    const int listing_fd = dup(directory_fd);
    DIR *listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (!listing) {
        if (listing_fd >= 0) {
            close(listing_fd);
        }
        return;
    }
    // A duplicate shares its read position with directory_fd, which the previous pass left at the
    // end. Without rewinding, later passes would list nothing.
    rewinddir(listing);
    pthread_mutex_lock(&spool_mutex);
    const std::string mine = own ? own->name : std::string();
    pthread_mutex_unlock(&spool_mutex);
    try {
        while (dirent *entry = readdir(listing)) {
            const size_t n = strlen(entry->d_name);
            // "spool-" and ".mq" make nine characters, so a longer name has at least one between
            // them, and the two tests cannot overlap.
            if (n > 9 && strncmp(entry->d_name, "spool-", 6) == 0 && strcmp(entry->d_name + n - 3, ".mq") == 0 &&
                mine != entry->d_name) {
                names.emplace_back(entry->d_name);
            }
        }
    } catch (...) {
    }
    closedir(listing);
    for (const std::string &name : names) {
        pthread_mutex_lock(&spool_mutex);
        bool held = false; // already adopted by this process
        // Closed entries keep their name in the list but do not count, so a file left with records
        // for others can be tried again in a later pass.
        for (spool_file *file = files; file; file = file->next) {
            held = held || (file->fd >= 0 && file->name == name);
        }
        pthread_mutex_unlock(&spool_mutex);
        if (!held) {
            adopt_file(name.c_str(), take, context);
        }
    }
}

// The failed-messages file, opened on first use and kept; appends take the file's lock, as
// the tool does when it rewrites it.
bool append_failed(const unsigned char *frame, size_t n)
{
    if (failed_fd < 0) {
        failed_fd = openat(directory_fd, failed_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (failed_fd < 0) {
            return false;
        }
    }
    if (flock(failed_fd, LOCK_EX) != 0) {
        return false;
    }
    struct stat info;
    bool written = fstat(failed_fd, &info) == 0;
    // The size is tested under the file lock, so when several processes start with an empty file
    // just one of them writes the header.
    if (written && info.st_size == 0) {
        written = write(failed_fd, failed_magic, file_header_size) == static_cast<ssize_t>(file_header_size);
    }
    if (written) {
        const ssize_t n_written = write(failed_fd, frame, n);
        written = n_written == static_cast<ssize_t>(n);
        // O_APPEND and the lock mean the partial bytes are the last ones in the file, so the
        // current size less n_written is where the frame began.
        if (!written && n_written > 0 && fstat(failed_fd, &info) == 0) {
            // A partial frame would read as a torn one: take it back.
            if (ftruncate(failed_fd, info.st_size - n_written) != 0) {
                written = false;
            }
        }
    }
    flock(failed_fd, LOCK_UN);
    return written;
}

// With spool_mutex held: one record of the file is finished.
void finish(spool_file *file)
{
    if (file->pending > 0) {
        --file->pending;
    }
    if (file->pending > 0) {
        return;
    }
    if (file->own) {
        // Cutting is allowed only with nothing pending, since refs hold offsets into the file.
        // Below reuse_size it just keeps growing, which spares a truncate each time a small queue
        // runs empty.
        if (!file->kept && file->end > reuse_size && ftruncate(file->fd, file_header_size) == 0) {
            file->end = file_header_size;
        }
    } else {
        release_file(file, file->foreign == 0 && !file->kept);
    }
}

} // namespace

void spool_startup()
{
    // Once per process: what the maps hold (known tokens) must outlive a module reload.
    if (!known_tokens) {
        known_tokens = new std::map<std::string, token_use>;
        nothing_for_us = new std::map<std::string, seen_file>;
        without_token = new token_use;
    }
}

// The first caller fixes the spool settings for the process; later calls return at once. The
// refusal text goes only to the call that made the check, so the problem is reported once.
const char *spool_open(const mirvo_settings &pool)
{
    if (state != directory_state::unchecked) {
        return nullptr;
    }
    static char refusal[512];
    const char *problem = nullptr;
    pthread_mutex_lock(&spool_mutex);
    // Tested again under the mutex, as two threads may both have passed the check above.
    if (state == directory_state::unchecked) {
        directory = pool.spool_dir ? pool.spool_dir : "";
        // Trailing slashes go, but a lone "/" stays.
        while (directory.size() > 1 && directory.back() == '/') {
            directory.pop_back();
        }
        sync_ms = pool.spool_sync;
        if (directory.empty()) {
            state = directory_state::off;
        } else if ((problem = directory_problem(directory))) {
            snprintf(refusal, sizeof refusal, "the spool directory \"%s\" %s; messages are not spooled",
                     directory.c_str(), problem);
            state = directory_state::refused;
        } else {
            state = directory_state::ready;
        }
    }
    pthread_mutex_unlock(&spool_mutex);
    return problem ? refusal : nullptr;
}

bool spool_enabled()
{
    return state == directory_state::ready;
}

// Builds the fixed part in head and writes it with the caller's pieces in one pwritev, without
// joining them first. On success ref names the frame, and the caller owes it one spool_done or
// spool_dead_letter; until then pending keeps the file from being cut back. On failure ref stays
// empty and error holds an errno value.
bool spool_append(const async_message &m, spool_ref &ref, int &error) noexcept
{
    ref = spool_ref();
    const size_t url_length = m.base_length + m.topic_length;
    const size_t lines_length = m.lines_length - m.auth_length;
    const uint64_t payload = message_fixed_size + uint64_t{url_length} + lines_length + m.body_length;
    if (payload > UINT32_MAX - frame_header_size) {
        error = EFBIG;
        return false;
    }
    unsigned char head[frame_header_size + message_fixed_size];
    unsigned char *at = head;
    put<uint32_t>(at, frame_magic);
    put<uint32_t>(at, static_cast<uint32_t>(payload));
    put<uint32_t>(at, 0); // checksum, below
    put<char>(at, state_pending);
    put<uint8_t>(at, kind_message);
    put<uint8_t>(at, m.auth_length > 0);
    put<uint16_t>(at, 0);
    put<int32_t>(at, static_cast<int32_t>(m.ssl_checks));
    put<uint64_t>(at, now_ms());
    // Left zero for a message without a token and filled in further down, once the mutex is held.
    unsigned char *hash_at = at;
    memset(at, 0, token_hash_size);
    at += token_hash_size;
    put<uint32_t>(at, static_cast<uint32_t>(url_length));
    put<uint32_t>(at, static_cast<uint32_t>(m.base_length));
    put<uint32_t>(at, static_cast<uint32_t>(lines_length));
    put<uint32_t>(at, static_cast<uint32_t>(m.auth_length > 0 ? m.auth_at : 0));
    put<uint32_t>(at, static_cast<uint32_t>(m.body_length));

    // The Authorization line is left out of the frame: before ends where it starts and lines_after
    // begins just past it. Without one, all the lines are in before and after is 0, so lines_after
    // is not read.
    const char *lines_after = m.lines + m.auth_at + m.auth_length;
    const size_t before = m.auth_length > 0 ? m.auth_at : m.lines_length;
    const size_t after = m.auth_length > 0 ? m.lines_length - m.auth_at - m.auth_length : 0;
    iovec parts[] = {{head, sizeof head},
                     {const_cast<char *>(m.base), m.base_length},
                     {const_cast<char *>(m.topic), m.topic_length},
                     {const_cast<char *>(m.lines), before},
                     {const_cast<char *>(lines_after), after},
                     {const_cast<char *>(m.body), m.body_length}};
    constexpr size_t token_prefix = sizeof "Authorization: " - 1;

    pthread_mutex_lock(&spool_mutex);
    bool written = false;
    try {
        if (m.auth_length > token_prefix) {
            const std::string *hash =
                note_token(m.lines + m.auth_at + token_prefix, m.auth_length - token_prefix - 1, m);
            if (!hash) {
                throw std::bad_alloc();
            }
            memcpy(hash_at, hash->data(), token_hash_size);
        } else {
            note_use(*without_token, m);
            known_without_token = true;
        }
        // Summed only now, because the token hash is part of the fixed fields. The loop starts at
        // 1 because head was covered by the two calls before it, which leave out magic, checksum
        // and state.
        uint32_t sum = crc32c(0, head + 4, 4);
        sum = crc32c(sum, head + frame_header_size, message_fixed_size);
        for (size_t i = 1; i < sizeof parts / sizeof parts[0]; ++i) {
            sum = crc32c(sum, parts[i].iov_base, parts[i].iov_len);
        }
        memcpy(head + 8, &sum, 4);
        error = 0;
        if (spool_file *file = own_file(error)) {
            const size_t total = frame_header_size + static_cast<size_t>(payload);
            // Written at the tracked offset, and end moves on only after a complete write. The
            // first frame goes to 8, and with 252 bytes the next one goes to 260.
            const ssize_t n = pwritev(file->fd, parts, sizeof parts / sizeof parts[0], static_cast<off_t>(file->end));
            if (n == static_cast<ssize_t>(total)) {
                ref = {file, file->end};
                file->end += total;
                file->dirty = true;
                ++file->pending;
                written = true;
            } else {
                error = n < 0 ? errno : ENOSPC;
                // A partial frame would read as a torn record: cut it off again.
                if (n > 0 && ftruncate(file->fd, static_cast<off_t>(file->end)) != 0) {
                    file->end += static_cast<uint64_t>(n); // skipped as corrupt when read
                }
            }
        }
    } catch (...) {
        error = ENOMEM;
    }
    pthread_mutex_unlock(&spool_mutex);
    return written;
}

void spool_done(const spool_ref &ref) noexcept
{
    if (!ref.file) {
        return;
    }
    pthread_mutex_lock(&spool_mutex);
    // After a shutdown or in a forked child the file is closed and nothing is written. The record
    // then stays pending on disk, where another process can adopt it.
    if (ref.file->fd >= 0) {
        const char done = state_done;
        // For a frame at offset 8 this changes the single byte at 20.
        write_all_at(ref.file->fd, &done, 1, static_cast<off_t>(ref.offset + state_offset));
        finish(ref.file);
    }
    pthread_mutex_unlock(&spool_mutex);
}

// Copies the record with its failure details into the failed-messages file and only then marks the
// original done. A crash between the two steps leaves the message in both places rather than in
// neither.
void spool_dead_letter(const spool_ref &ref, const spool_failure &failure) noexcept
{
    if (!ref.file) {
        return;
    }
    pthread_mutex_lock(&spool_mutex);
    const int fd = ref.file->fd;
    bool stored = false;
    if (fd >= 0) {
        unsigned char head[frame_header_size];
        try {
            if (pread(fd, head, sizeof head, static_cast<off_t>(ref.offset)) == static_cast<ssize_t>(sizeof head)) {
                const uint32_t length = get<uint32_t>(head + 4);
                const size_t error_length = strlen(failure.error);
                // With an error text of 10 bytes and an original payload of 239, the new payload
                // is 52 + 10 + 239 = 301 bytes.
                std::vector<unsigned char> frame(frame_header_size + failed_fixed_size + error_length + length);
                unsigned char *at = frame.data();
                const uint32_t payload = static_cast<uint32_t>(frame.size() - frame_header_size);
                put<uint32_t>(at, frame_magic);
                put<uint32_t>(at, payload);
                put<uint32_t>(at, 0);
                put<char>(at, state_pending);
                put<uint8_t>(at, kind_failed);
                // Seven zero bytes fill up the kind to eight, so the id starts at offset 8 of the
                // payload.
                for (int i = 0; i < 7; ++i) {
                    put<uint8_t>(at, 0);
                }
                const uint64_t taken_ms = now_ms();
                // The checksum serves as a mixer here: the upper half comes from offset and
                // process id, the lower half from file name and time.
                uint64_t id = crc32c(static_cast<uint32_t>(getpid()), &ref.offset, sizeof ref.offset);
                id = (id << 32) | crc32c(static_cast<uint32_t>(taken_ms), ref.file->name.data(), ref.file->name.size());
                put<uint64_t>(at, id);
                put<int64_t>(at, failure.status);
                put<int32_t>(at, failure.curl_code);
                put<uint32_t>(at, failure.attempts);
                put<uint64_t>(at, failure.first_attempt_ms ? failure.first_attempt_ms : taken_ms);
                put<uint64_t>(at, failure.last_attempt_ms ? failure.last_attempt_ms : taken_ms);
                put<uint32_t>(at, static_cast<uint32_t>(error_length));
                memcpy(at, failure.error, error_length);
                at += error_length;
                // The original payload is read straight into its place at the end of the new
                // frame, so the checksum has to wait until this has succeeded.
                if (pread(fd, at, length, static_cast<off_t>(ref.offset + frame_header_size)) ==
                    static_cast<ssize_t>(length)) {
                    uint32_t sum = crc32c(0, &payload, 4);
                    sum = crc32c(sum, frame.data() + frame_header_size, payload);
                    memcpy(frame.data() + 8, &sum, 4);
                    stored = append_failed(frame.data(), frame.size());
                }
            }
        } catch (...) {
        }
        if (stored) {
            const char done = state_done;
            write_all_at(fd, &done, 1, static_cast<off_t>(ref.offset + state_offset));
            ++counters.dead_letters;
        }
        if (!stored) {
            ref.file->kept = true; // it stays pending on disk for the next process
        }
        finish(ref.file);
    }
    pthread_mutex_unlock(&spool_mutex);
}

// Does what is due and returns the milliseconds until it wants to be called again, at least 1.
// Decisions are made under the mutex; the sync and the adoption run after it is released.
long spool_periodic(bool adopt_wanted, spool_take take, void *context) noexcept
{
    if (!spool_enabled()) {
        return 60000;
    }
    const uint64_t now = monotonic_ms();
    int sync_fd = -1;
    bool adopt = false;
    long next = adoption_period_ms;
    pthread_mutex_lock(&spool_mutex);
    if (directory_fd < 0) {
        directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (sync_ms > 0 && own && own->fd >= 0 && own->dirty) {
        if (now >= next_sync_ms) {
            // Cleared before the sync, so a write that arrives while fdatasync runs marks the file
            // dirty again and is covered next time.
            own->dirty = false;
            sync_fd = dup(own->fd); // a shutdown that closes the file meanwhile cannot hand the number on
            next_sync_ms = now + static_cast<uint64_t>(sync_ms);
        }
        // The inner min keeps the unsigned difference from wrapping when the time has passed. With
        // the next sync at 10500 and now at 10200 this gives 301; the extra millisecond makes the
        // next call fall after the due time.
        next = std::min<long>(next, static_cast<long>(next_sync_ms - std::min(next_sync_ms, now)) + 1);
    }
    if (adopt_wanted && !adopting && directory_fd >= 0 && now >= next_adoption_ms) {
        adopting = true;
        adopt = true;
        // Set at the start of the pass, so the period runs from start to start however long
        // adoption takes.
        next_adoption_ms = now + adoption_period_ms;
    }
    if (!adopt_wanted || now < next_adoption_ms) {
        next = std::min<long>(next, static_cast<long>(next_adoption_ms - std::min(next_adoption_ms, now)) + 1);
    }
    pthread_mutex_unlock(&spool_mutex);
    if (sync_fd >= 0) {
        fdatasync(sync_fd);
        close(sync_fd);
    }
    if (adopt) {
        adopt_all(take, context);
        pthread_mutex_lock(&spool_mutex);
        adopting = false;
        pthread_mutex_unlock(&spool_mutex);
    }
    return std::max(next, 1L);
}

spool_counters spool_stats() noexcept
{
    pthread_mutex_lock(&spool_mutex);
    const spool_counters now = counters;
    pthread_mutex_unlock(&spool_mutex);
    return now;
}

// Closes every file, which frees the locks and lets other processes adopt what is left. The nodes
// stay linked with fd at -1, so a late spool_done finds a closed file and does nothing.
void spool_shutdown()
{
    pthread_mutex_lock(&spool_mutex);
    for (spool_file *file = files; file; file = file->next) {
        if (file->fd < 0) {
            continue;
        }
        if (file->own) {
            // Records the exit left undelivered stay (still counted pending); a finished file goes.
            if (file->pending == 0 && !file->kept) {
                unlinkat(directory_fd, file->name.c_str(), 0);
            } else if (sync_ms > 0) {
                fdatasync(file->fd);
            }
            close(file->fd);
            file->fd = -1;
        } else {
            // Not removed even if all its records are finished; the next process to adopt it sees
            // that from the done marks.
            release_file(file, false);
        }
    }
    own = nullptr;
    if (failed_fd >= 0) {
        close(failed_fd);
        failed_fd = -1;
    }
    pthread_mutex_unlock(&spool_mutex);
}

// Prints the table rows by reading the files on disk, so the counts cover all processes using the
// directory. The adopted count alone comes from this process's memory.
void spool_info()
{
    // Before this process's first sendAsync, the directory its settings name.
    const bool opened = state != directory_state::unchecked;
    std::string shown = opened ? directory : mirvo_request_settings().spool_dir;
    if (shown.empty() || state == directory_state::off) {
        php_info_print_table_row(2, "spool", "off");
        return;
    }
    // Before the first sendAsync the check is made here without storing its result, so showing
    // this page does not fix the settings for the process.
    const bool refused = state == directory_state::refused || (!opened && directory_problem(shown));
    php_info_print_table_row(2, "spool directory", refused ? (shown + " (refused)").c_str() : shown.c_str());
    if (refused) {
        return;
    }
    uint64_t pending = 0, failed = 0, corrupt = 0, spool_files = 0;
    if (DIR *listing = opendir(shown.c_str())) {
        while (dirent *entry = readdir(listing)) {
            const size_t n = strlen(entry->d_name);
            const bool is_failed = strcmp(entry->d_name, failed_name) == 0;
            const bool is_spool = n > 9 && strncmp(entry->d_name, "spool-", 6) == 0 &&
                                  strcmp(entry->d_name + n - 3, ".mq") == 0;
            if (!is_failed && !is_spool) {
                continue;
            }
            const std::string path = shown + "/" + entry->d_name;
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                continue;
            }
            // Damaged stretches from both kinds of file go into the same corrupt count.
            count_pending(fd, is_failed, is_failed ? failed : pending, corrupt);
            spool_files += is_spool;
            close(fd);
        }
        closedir(listing);
    }
    char text[32];
    auto row = [&](const char *name, uint64_t value) {
        snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
        php_info_print_table_row(2, name, text);
    };
    row("spool files", spool_files);
    row("spool pending", pending);
    row("spool failed", failed);
    row("spool damaged records", corrupt);
    const spool_counters now = spool_stats();
    row("spool adopted (this process)", now.adopted);
}

// Holds the mutex across fork so that no other thread is halfway through a change when the child's
// copy is made, and so that the child can unlock it. Parent and child must each call their own
// function afterwards.
void spool_before_fork()
{
    pthread_mutex_lock(&spool_mutex);
}

void spool_after_fork_in_parent()
{
    pthread_mutex_unlock(&spool_mutex);
}

// Runs with the mutex held since spool_before_fork. Records queued by the parent stay the
// parent's: their refs lead to closed files here, so finishing one does nothing. Known tokens are
// kept, so the child can adopt records sent with them.
void spool_after_fork_in_child()
{
    // Closing our copies leaves the parent's locks alone: flock belongs to the open file,
    // which the parent still holds. flock(LOCK_UN) here would release them.
    for (spool_file *file = files; file; file = file->next) {
        if (file->fd >= 0) {
            close(file->fd);
            file->fd = -1;
        }
    }
    own = nullptr;
    if (failed_fd >= 0) {
        close(failed_fd);
        failed_fd = -1;
    }
    counters = spool_counters();
    // The thread that was adopting does not exist in the child, so nobody would clear the flag,
    // and adoption would stay off here for good.
    adopting = false;
    next_adoption_ms = 0;
    pthread_mutex_unlock(&spool_mutex);
}
