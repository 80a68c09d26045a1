// What the spool's units share (segment.cpp, adopt.cpp, failed.cpp): the on-disk format and
// its reader, this process's files, and spool_mutex, which guards every variable declared
// here. No call holds spool_mutex across anything slower than a write to the page cache;
// reading other processes' files, adoption and fdatasync happen outside it.
#pragma once

#include "transport/spool.h"
#include "transport/async/record.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One spool file of this process (a segment of its own, or a file adopted from a process
// that is gone). Lives until no record and no backlog entry refers to it any more.
struct spool_file {
    int fd = -1;
    std::string name;     // within the directory
    size_t header = 0;    // the size of its frames' headers (the file's version)
    bool own = false;     // a segment this process writes
    bool retired = false; // own: no longer the segment new frames go to
    uint64_t end = 0;     // own: where the next frame goes
    size_t pending = 0;   // records of this file this process holds, in memory or in its backlog
    size_t foreign = 0;   // adopted: pending records left for other processes
    bool kept = false;    // holds a record that must stay (marked failed, or unread): never cut or remove it
    bool dirty = false;   // own: written since the last fdatasync
    uint64_t resume_at = 0; // adopted: the first record the queue had no room for, 0 none
    size_t skipped = 0;     // adopted: pending records before resume_at left for others
    spool_file *successor = nullptr; // own: the segment started after this one
    spool_file *next = nullptr;      // every file of the process
};

namespace spool {

constexpr char spool_magic_v1[8] = {'M', 'I', 'R', 'V', 'O', 'S', 'P', '1'};
constexpr char spool_magic[8] = {'M', 'I', 'R', 'V', 'O', 'S', 'P', '2'};
constexpr char failed_magic[8] = {'M', 'I', 'R', 'V', 'O', 'F', 'L', '1'};
constexpr size_t file_header_size = 8;
constexpr uint32_t frame_magic = 0x4652564d; // "MVRF" on disk
constexpr size_t short_header_size = 13;     // magic, length, checksum, state
constexpr size_t frame_header_size = 21;     // the same, then the attempt mark
constexpr size_t state_offset = 12;
constexpr size_t mark_offset = 13;
constexpr char state_pending = 'P';
constexpr char state_done = 'D';
constexpr char state_failed = 'F';
constexpr uint8_t kind_message_v1 = 1;
constexpr uint8_t kind_failed = 2;
constexpr uint8_t kind_message = message_terms_kind;
constexpr size_t token_hash_size = 32;
constexpr size_t id_size = 16;
constexpr size_t message_v1_fixed_size = 1 + 1 + 2 + 4 + 8 + token_hash_size + 5 * 4;
constexpr size_t message_fixed_size = message_terms_size + token_hash_size + 6 * 4;
static_assert(message_terms_id_at + id_size == message_terms_size, "the terms end with the id");
constexpr size_t failed_fixed_size = 8 + 8 + 8 + 4 + 4 + 8 + 8 + 4;
constexpr char failed_name[] = "failed.mq";
constexpr char totals_name[] = "totals";

uint32_t crc32c(uint32_t state, const void *data, size_t n);

// Little-endian field writers and readers (the machines we run on are little-endian; the
// format says so for the tool that reads it).
template <typename T> void put(unsigned char *&at, T value)
{
    memcpy(at, &value, sizeof value);
    at += sizeof value;
}
template <typename T> T get(const unsigned char *at)
{
    T value;
    memcpy(&value, at, sizeof value);
    return value;
}

uint64_t now_ms();       // Unix time
uint64_t monotonic_ms();
bool write_all_at(int fd, const void *data, size_t n, off_t at);

// Opens a file of the directory only if it is a regular file: never through a link, never
// blocking (a FIFO under a spool name would hold the open for good). -1 otherwise.
int open_regular(int directory, const char *name, int flags, struct stat &info, mode_t mode = 0600);
// Opens the directory and checks what was opened (not the path again, which could be swapped
// in between), as the user the scripts run as: its descriptor, or -1 with the reason it is unfit.
// to_read: a directory of another user is opened too, for reading only; problem then says so.
int open_directory(const std::string &path, const char *&problem, bool to_read = false);
// The frame header size of a spool file (by its magic), 0 when it is none.
size_t spool_header_of(int fd);
bool has_magic(int fd, const char (&magic)[8]);

// One frame of a file being read: where it starts, its state, the attempt mark (0 in
// short headers) and, when asked for, its payload.
struct frame_view {
    uint64_t offset;
    const unsigned char *payload;
    uint32_t length;
    char state;
    uint64_t mark_ms;
};

// Reads the frames of one file in order, one at a time, in bounded memory: a frame is checked
// through a fixed window, and only a frame that checks out is read whole (it is a record some
// process held in memory). Past damage it looks for the next frame magic, skipping holes (a
// written frame has none); the bytes it examines are bounded by a multiple of the file's
// size, so neither a sparse giant nor a crafted file costs more than a pass or two over it.
class frame_reader {
public:
    frame_reader(int fd, uint64_t size, size_t header, uint64_t start = file_header_size) noexcept;
    frame_reader(const frame_reader &) = delete;
    frame_reader &operator=(const frame_reader &) = delete;

    // The next frame that checks out, its payload read when want_payload; false at the end.
    // Never throws: a payload that cannot be allocated ends the reading (counted as damage).
    bool next(frame_view &frame, bool want_payload) noexcept;

    size_t corrupt = 0;
    // Reading stopped before the end (too much damage to look through, or no memory): the
    // file may hold more than was found.
    bool exhausted = false;

private:
    bool read_at(uint64_t at, void *into, size_t n) noexcept;
    bool all_data(uint64_t from, uint64_t to) noexcept;
    bool check(uint64_t at, uint32_t &length, char &state, uint64_t &mark) noexcept;
    bool read_payload(frame_view &frame) noexcept;
    void resync() noexcept;

    static constexpr size_t window_size = 64 * 1024;
    int fd_;
    uint64_t size_;
    size_t header_;
    uint64_t budget_;
    uint64_t at_;
    std::unique_ptr<unsigned char[]> buffer_; // a window to check frames through, one to scan
    std::vector<unsigned char> payload_;
};

// A message payload as read from disk (kind 1: before records kept their terms; kind 3).
struct message_view {
    bool has_token;
    bool has_terms;  // kind 3: the fields below up to id are the call's own
    retry_mode retry;
    int32_t ssl_checks;
    uint64_t taken_ms, deadline_ms; // Unix; deadline 0: none
    uint32_t timeout_ms;
    uint32_t reporter;       // 0 in records of the earlier format
    const unsigned char *id; // id_size bytes, all zero when the message had none
    const unsigned char *hash;
    uint32_t url_length, base_length, lines_length, auth_at, body_length, cafile_length;
    bool has_cafile;
    const char *url, *lines, *body, *cafile;
};
bool parse_message(const unsigned char *p, size_t n, message_view &m);

enum class directory_state { unchecked, off, ready, refused };

extern pthread_mutex_t spool_mutex;
extern std::atomic<directory_state> state;
extern std::string directory;
extern int directory_fd;
extern long sync_ms;
extern spool_file *files; // every file of the process
extern spool_file *own;   // the segment new frames go to
extern spool_counters counters;

// With spool_mutex held: one record of the file is finished (or taken off the backlog).
void finish(spool_file *file);
// With spool_mutex held: closes a file this process no longer needs, removing it first when
// nothing is left in it for anyone (still locked, so no one else can be reading it).
void release_file(spool_file *file, bool remove);
void link_file(spool_file *file);

// totals.cpp. The pool's totals, as the file holds them.
struct pool_totals {
    uint64_t delivered = 0, failed = 0, retried = 0;
    uint64_t updated_ms = 0; // Unix: the last addition
};
// The totals of the directory; false when there is no file yet, it cannot be read, or it
// does not check out.
bool read_totals(int directory, pool_totals &out);
void totals_after_fork_in_child();

// adopt.cpp. With spool_mutex held: the token's hash, remembering the token for adoption;
// nullptr when memory ran out.
const std::string *note_token(const char *token, size_t length);
void note_without_token();
// With spool_mutex held: the token of a known hash into token; false when unknown.
bool known_token(const unsigned char *hash, std::string &token);
bool knows_without_token();
// With spool_mutex held: how this process last sent, for records of the earlier format,
// which do not carry their own terms.
void note_legacy_terms(const async_message &m);
// A worker, without spool_mutex: adopts the files of processes that are gone.
void adopt_all(spool_take take, void *context);
// With spool_mutex held: the bytes of other processes' spool files, as the last look found them.
void note_others_bytes(uint64_t bytes);
void adoption_startup();
// A worker, without spool_mutex: loads messages of this process's backlog while take() accepts.
void load_backlog(spool_take take, void *context);
// Without spool_mutex: the transfer's view of a record read from disk, the Authorization line
// back in its place; lines and cafile hold what it points to. False when memory ran out.
bool adopted_view(const message_view &m, const std::string &token, std::string &lines, std::string &cafile,
                  spool_adopted &out);
void adoption_after_fork_in_child();

// failed.cpp. With spool_mutex held: appends one frame to failed.mq; false with error set.
bool append_failed(const unsigned char *frame, size_t n, int &error);
void failed_after_fork_in_child();
void close_failed();

} // namespace spool

// Adds this process's new counts to the pool's totals when due (at most once a second), or
// now when last (shutdown, after the workers ended).
void spool_publish_totals(bool last) noexcept;

// Adopts when due and wanted (room); the milliseconds until the next look is due.
long spool_adoption_due(bool room, spool_take take, void *context) noexcept;
