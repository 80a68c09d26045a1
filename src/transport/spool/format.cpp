// The on-disk format's helpers: CRC-32C, the frame reader every file is read with, message
// payloads, and opening only regular files. No state: nothing here takes spool_mutex.
#include "transport/spool/spool_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace spool {
namespace {

// CRC-32C (Castagnoli), slicing by 8.
struct crc_tables {
    // t[s][i] is the CRC of byte i followed by s zero bytes; this lets eight input bytes be looked
    // up independently and XORed together.
    uint32_t t[8][256];
    crc_tables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
                // polynomial is applied without a branch: c = 1 becomes 0x82f63b78.
                c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1)));
            }
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (int s = 1; s < 8; ++s) {
                // Feeds one more zero byte through t[0], so row s needs row s - 1 complete for
                // this i.
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
            }
        }
    }
};
const crc_tables crc;

} // namespace

namespace {

uint32_t crc32c_tables(uint32_t c, const unsigned char *p, size_t n)
{
    while (n >= 8) {
        uint32_t lo, hi;
        // memcpy because p may have any alignment.
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
        lo ^= c;
        // The first byte of the eight still has seven behind it and so uses t[7]; the last has
        // none and uses t[0].
        c = crc.t[7][lo & 0xff] ^ crc.t[6][(lo >> 8) & 0xff] ^ crc.t[5][(lo >> 16) & 0xff] ^ crc.t[4][lo >> 24] ^
            crc.t[3][hi & 0xff] ^ crc.t[2][(hi >> 8) & 0xff] ^ crc.t[1][(hi >> 16) & 0xff] ^ crc.t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) {
        c = (c >> 8) ^ crc.t[0][(c ^ *p++) & 0xff];
    }
    return c;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// SSE 4.2's crc32 instruction computes the same CRC-32C: every spooled message is summed
// on its sendAsync call.
__attribute__((target("sse4.2"))) uint32_t crc32c_instruction(uint32_t c, const unsigned char *p, size_t n)
{
    // The 64-bit form of the instruction keeps its state in the low 32 bits, so the narrowing
    // after the loop loses nothing.
    uint64_t wide = c;
    while (n >= 8) {
        uint64_t word;
        memcpy(&word, p, 8);
        wide = __builtin_ia32_crc32di(wide, word);
        p += 8;
        n -= 8;
    }
    c = static_cast<uint32_t>(wide);
    while (n--) {
        c = __builtin_ia32_crc32qi(c, *p++);
    }
    return c;
}
// Settled once at load; crc32c_instruction must not be called when this is false, as the processor
// would fault on the instruction.
const bool has_crc32_instruction = [] {
    __builtin_cpu_init(); // this may run before libgcc's own constructor
    return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

} // namespace

// Inverting on entry and again on exit makes calls chain: start with state 0 and pass each result
// on, and the sum over several pieces equals the sum over them joined. check() and spool_append
// rely on this.
uint32_t crc32c(uint32_t state, const void *data, size_t n)
{
    auto *p = static_cast<const unsigned char *>(data);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (has_crc32_instruction) {
        return ~crc32c_instruction(~state, p, n);
    }
#endif
    return ~crc32c_tables(~state, p, n);
}

// Wall-clock time, comparable between processes and so fit for a record on disk, but it can jump
// when the clock is set. 5 s and 250999999 ns give 5250.
uint64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec / 1000000);
}

// Never steps back, so it suits intervals such as the sync schedule in spool_periodic; its values
// must not be mixed with those of now_ms().
uint64_t monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec / 1000000);
}

// Continues after short writes and interruptions. On false errno is set, and part of the data may
// already be in the file. The descriptor's own offset is not moved.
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
            // A write of nothing sets no errno, and trying again could loop forever.
            errno = EIO;
            return false;
        }
        p += written;
        n -= static_cast<size_t>(written);
        at += written;
    }
    return true;
}

// The caller owns the returned descriptor, and info describes that very file. On failure the
// result is -1 with errno set, which spool_info reads to tell a file it may not open.
int open_regular(int directory, const char *name, int flags, struct stat &info, mode_t mode)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO before fstat can refuse it; O_NOFOLLOW
    // refuses a symbolic link as the last part of the name.
    const int fd = openat(directory, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
        return -1;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        // Set after close(), which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool has_magic(int fd, const char (&magic)[8])
{
    char head[file_header_size];
    return pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && memcmp(head, magic, sizeof head) == 0;
}

// Gives the size of each frame's header, not the file's; 0 means neither magic matched, and
// count_file then skips the file.
size_t spool_header_of(int fd)
{
    return has_magic(fd, spool_magic) ? frame_header_size : has_magic(fd, spool_magic_v1) ? short_header_size : 0;
}

// Fills m with pointers into p without copying, so p must outlive m. After a false return m may be
// partly filled and must not be used.
bool parse_message(const unsigned char *p, size_t n, message_view &m)
{
    size_t fixed = 0;
    const unsigned char *lengths = nullptr;
    message_terms terms;
    if (n >= message_fixed_size && decode_terms(p, n, terms)) {
        fixed = message_fixed_size;
        m.has_token = terms.has_token;
        m.has_terms = true;
        m.retry = terms.retry;
        m.has_cafile = terms.has_cafile;
        m.ssl_checks = terms.ssl_checks;
        m.taken_ms = terms.taken_ms;
        m.deadline_ms = terms.deadline_ms;
        m.timeout_ms = terms.timeout_ms;
        m.reporter = terms.reporter;
        m.id = p + message_terms_id_at;
        m.hash = p + message_terms_size;
        // Six 32-bit lengths in the order spool_append writes them: url, base, lines, auth_at,
        // body, cafile. The v1 layout ends after the fifth.
        lengths = m.hash + token_hash_size;
        m.cafile_length = get<uint32_t>(lengths + 20);
    } else if (n >= message_v1_fixed_size && p[0] == kind_message_v1) {
        // Static because m.id still points at it after the return.
        static const unsigned char no_id[id_size] = {};
        fixed = message_v1_fixed_size;
        m.has_token = p[1] != 0;
        m.has_terms = false;
        m.retry = retry_mode::safe;
        m.has_cafile = false;
        m.ssl_checks = get<int32_t>(p + 4);
        m.taken_ms = get<uint64_t>(p + 8);
        m.deadline_ms = 0;
        m.timeout_ms = 0;
        m.reporter = 0;
        m.id = no_id;
        m.hash = p + 16;
        lengths = m.hash + token_hash_size;
        m.cafile_length = 0;
    } else {
        return false;
    }
    m.url_length = get<uint32_t>(lengths);
    m.base_length = get<uint32_t>(lengths + 4);
    m.lines_length = get<uint32_t>(lengths + 8);
    m.auth_at = get<uint32_t>(lengths + 12);
    m.body_length = get<uint32_t>(lengths + 16);
    const uint64_t total = uint64_t{m.url_length} + m.lines_length + m.body_length + m.cafile_length;
    if (total != n - fixed || m.auth_at > m.lines_length || m.base_length > m.url_length) {
        return false;
    }
    // The parts lie back to back with no NUL between them, so each is usable only with its length.
    m.url = reinterpret_cast<const char *>(p + fixed);
    m.lines = m.url + m.url_length;
    m.body = m.lines + m.lines_length;
    m.cafile = m.body + m.body_length;
    // A CA path holding a NUL would name another file than the call did.
    return !m.has_cafile || memchr(m.cafile, 0, m.cafile_length) == nullptr;
}

// ---- the frame reader ----

frame_reader::frame_reader(int fd, uint64_t size, size_t header, uint64_t start) noexcept
    : fd_(fd), size_(size), header_(header), budget_(2 * size + (64u << 20)), at_(start),
      buffer_(new (std::nothrow) unsigned char[2 * window_size])
{
    // The buffer holds two windows: check() reads payloads into the first while resync() scans the
    // second.
    if (!buffer_) {
        budget_ = 0; // nothing is read: the file stays as it is for a later look
    }
}

// Returns the next frame whose checksum holds, stepping over damage. The payload pointer is null
// unless asked for, and lasts only until the next payload is read. After false, exhausted tells
// giving up early from reaching the end.
bool frame_reader::next(frame_view &frame, bool want_payload) noexcept
{
    while (at_ + header_ <= size_ && budget_ > 0) {
        uint32_t length = 0;
        char state = 0;
        uint64_t mark = 0;
        if (check(at_, length, state, mark)) {
            frame = {at_, nullptr, length, state, mark};
            at_ += header_ + uint64_t{length};
            if (want_payload && !read_payload(frame)) {
                ++corrupt;
                at_ = size_;
                exhausted = true;
                return false;
            }
            return true;
        }
        // Counts once per damaged stretch, however many bytes resync() skips. It always moves at_
        // forward, so the loop ends.
        ++corrupt;
        resync();
    }
    if (at_ + header_ <= size_) {
        ++corrupt; // the rest was not examined
        at_ = size_;
        exhausted = true;
    }
    return false;
}

// All or nothing: reaching the end of the file before n bytes is a failure.
bool frame_reader::read_at(uint64_t at, void *into, size_t n) noexcept
{
    auto *p = static_cast<char *>(into);
    while (n > 0) {
        const ssize_t got = pread(fd_, p, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
        at += static_cast<uint64_t>(got);
    }
    return true;
}

bool frame_reader::all_data(uint64_t from, uint64_t to) noexcept
{
    const off_t hole = lseek(fd_, static_cast<off_t>(from), SEEK_HOLE);
    // The end of the file counts as a hole, so a frame ending exactly there passes. Where the file
    // system cannot answer, the range is taken as data.
    return hole < 0 || static_cast<uint64_t>(hole) >= to;
}

bool frame_reader::check(uint64_t at, uint32_t &length, char &state, uint64_t &mark) noexcept
{
    unsigned char head[frame_header_size];
    if (!read_at(at, head, header_) || get<uint32_t>(head) != frame_magic) {
        return false;
    }
    length = get<uint32_t>(head + 4);
    const uint64_t end = at + header_ + uint64_t{length};
    // The cheap refusals come before any payload is read: a length past the end of the file,
    // beyond the remaining budget, or running over a hole.
    if (end > size_ || length > budget_ || !all_data(at, end)) {
        return false;
    }
    // Charged before reading, so that false candidates in a damaged file use up the budget too and
    // the total work stays bounded.
    budget_ -= length;
    // The sum covers the length and the payload, but not state and mark: spool_done and
    // spool_attempt overwrite those in place, without computing a new sum.
    uint32_t sum = crc32c(0, head + 4, 4);
    for (uint64_t done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(window_size, length - done));
        if (!read_at(at + header_ + done, buffer_.get(), n)) {
            return false;
        }
        sum = crc32c(sum, buffer_.get(), n);
        done += n;
    }
    state = static_cast<char>(head[state_offset]);
    // A short header has no mark, and those bytes of head were never read.
    mark = header_ == frame_header_size ? get<uint64_t>(head + mark_offset) : 0;
    return sum == get<uint32_t>(head + 8);
}

bool frame_reader::read_payload(frame_view &frame) noexcept
{
    // The function is noexcept, so a failed allocation must become a false return here.
    try {
        payload_.resize(frame.length);
    } catch (...) {
        return false;
    }
    if (!read_at(frame.offset + header_, payload_.data(), frame.length)) {
        return false;
    }
    frame.payload = payload_.data();
    return true;
}

// Leaves at_ on the next frame that passes check(), or at size_ when there is none. It tries the
// damaged frame's own length first, then searches byte by byte.
void frame_reader::resync() noexcept
{
    unsigned char head[8];
    uint32_t length = 0;
    char state = 0;
    uint64_t mark = 0;
    // A damaged payload under an intact length: the next frame starts where it says.
    if (read_at(at_, head, sizeof head) && get<uint32_t>(head) == frame_magic) {
        const uint64_t claimed = at_ + header_ + get<uint32_t>(head + 4);
        if (check(claimed, length, state, mark)) {
            at_ = claimed;
            return;
        }
    }
    const unsigned char magic[4] = {'M', 'V', 'R', 'F'};
    unsigned char *scan = buffer_.get() + window_size; // check() uses the first half
    uint64_t from = at_ + 1;
    while (from + header_ <= size_ && budget_ > 0) {
        const off_t data = lseek(fd_, static_cast<off_t>(from), SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break; // only a hole is left
        }
        // When SEEK_DATA fails for another reason, data is negative and the scan simply goes on
        // from where it was.
        if (data > static_cast<off_t>(from)) {
            from = static_cast<uint64_t>(data);
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(window_size, size_ - from));
        if (n < header_ || !read_at(from, scan, n)) {
            break;
        }
        // Clamped, because budget_ is unsigned and would wrap below zero.
        budget_ -= std::min<uint64_t>(budget_, n);
        for (size_t i = 0; i + sizeof magic <= n;) {
            auto *hit = static_cast<unsigned char *>(memmem(scan + i, n - i, magic, sizeof magic));
            if (!hit) {
                break;
            }
            const uint64_t candidate = from + static_cast<uint64_t>(hit - scan);
            if (check(candidate, length, state, mark)) {
                at_ = candidate;
                return;
            }
            // Resumes one byte after the false hit, since a real frame may begin inside the bytes
            // it seemed to cover.
            i = static_cast<size_t>(hit - scan) + 1;
        }
        // With n = 100 the next window starts 97 bytes on, so the last three are looked at twice.
        from += n - (sizeof magic - 1); // a magic across the edge is found in the next window
    }
    exhausted = exhausted || (budget_ == 0 && from + header_ <= size_);
    at_ = size_;
}

// Opens the directory and checks what was opened (not the path again, which could be swapped
// in between), as the user the scripts run as: the directory's descriptor, or -1 with the
// reason it is unfit.
int open_directory(const std::string &path, const char *&problem, bool to_read)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        problem = errno == ENOENT ? "does not exist" : errno == ENOTDIR ? "is not a directory" : "cannot be read";
    } else if (fstat(fd, &info) != 0) {
        problem = "cannot be read";
    } else if (!S_ISDIR(info.st_mode)) {
        problem = "is not a directory";
    } else if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        problem = "is writable by other users";
    } else if (info.st_uid != geteuid()) {
        problem = "belongs to another user";
        // The one case where a descriptor comes back with problem still set, so callers must test
        // both. The writable check comes earlier and refuses such a directory even for reading.
        if (to_read) {
            return fd;
        }
    } else {
        problem = nullptr;
        return fd;
    }
    if (fd >= 0) {
        close(fd);
    }
    return -1;
}

} // namespace spool
