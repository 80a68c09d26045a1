// The journal: this process's segments (append, done marks, attempt marks, rotation and
// removal, the total bound, the backlog of messages kept on disk only, loaded back as the
// queue has room), the spool's state, shutdown and fork. Everything here that touches a file
// or a variable of spool_files.h holds spool_mutex.
#include "transport/spool/spool_files.h"
#include "module/settings.h"
#include "transport/async/reports.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

namespace spool {

pthread_mutex_t spool_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<directory_state> state{directory_state::unchecked};
std::string directory;
int directory_fd = -1;
long sync_ms = 0;
spool_file *files = nullptr;
spool_file *own = nullptr;
spool_counters counters;

namespace {

// A segment takes frames until it has passed this; a larger message gets one of its own.
constexpr uint64_t segment_size = 4 << 20;
// The current segment, once all its records are done, is cut back to its header past this.
constexpr uint64_t reuse_size = 1 << 20;
// A frame up to this size is put together on the call's stack and written in one piece.
constexpr size_t flat_frame_size = 2048;

uint64_t max_bytes = 0;      // mirvo.spool_max_mb, in bytes
uint64_t own_bytes = 0;      // this process's segments
uint64_t others_bytes = 0;   // other processes' spool files, as the last adoption look found them
uint64_t next_sync_ms = 0;
// The backlog: messages on disk only, from (backlog_file, backlog_offset) to the end of the
// newest segment; while there is one, new messages join it, so that it stays one stretch.
spool_file *backlog_file = nullptr;
uint64_t backlog_offset = 0;
size_t backlog_count = 0;
bool loading = false; // a worker is reading the backlog


// With spool_mutex held: a new segment, locked before it gets its name, so that no other
// process ever sees it unlocked and takes it for a dead one's.
spool_file *new_segment(int &error)
{
    if (directory_fd < 0) {
        error = EBADF;
        return nullptr;
    }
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
    snprintf(temporary, sizeof temporary, ".%s.new", name);
    const int fd = openat(directory_fd, temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    auto *file = new (std::nothrow) spool_file;
    bool named = false;
    if (file) {
        try {
            file->name = name;
            named = true;
        } catch (...) {
        }
    }
    if (!named || flock(fd, LOCK_EX | LOCK_NB) != 0 || !write_all_at(fd, spool_magic, file_header_size, 0) ||
        renameat(directory_fd, temporary, directory_fd, name) != 0) {
        error = named ? errno : ENOMEM;
        delete file;
        close(fd);
        unlinkat(directory_fd, temporary, 0);
        return nullptr;
    }
    file->fd = fd;
    file->header = frame_header_size;
    file->own = true;
    file->end = file_header_size;
    own_bytes += file_header_size;
    link_file(file);
    return file;
}

// With spool_mutex held: the segment a frame of total bytes goes to; a full one is retired
// (removed at once when nothing in it is pending).
spool_file *segment_for(uint64_t total, int &error)
{
    if (own && own->fd >= 0 && (own->end == file_header_size || own->end + total <= segment_size)) {
        return own;
    }
    spool_file *next = new_segment(error);
    if (!next) {
        return nullptr;
    }
    spool_file *previous = own;
    own = next;
    if (previous && previous->fd >= 0) {
        previous->successor = next;
        previous->retired = true;
        if (previous->pending == 0) {
            ++previous->pending; // finish() takes it back and removes the segment
            finish(previous);
        }
    }
    return next;
}

void unlink_from_list(spool_file *file)
{
    for (spool_file **at = &files; *at; at = &(*at)->next) {
        if (*at == file) {
            *at = file->next;
            return;
        }
    }
}

} // namespace

// ---- this process's files ----

void link_file(spool_file *file)
{
    file->next = files;
    files = file;
}

void release_file(spool_file *file, bool remove)
{
    if (file->fd < 0) {
        return;
    }
    if (remove) {
        unlinkat(directory_fd, file->name.c_str(), 0);
    }
    close(file->fd);
    file->fd = -1;
}

void finish(spool_file *file)
{
    if (file->pending > 0) {
        --file->pending;
    }
    if (file->pending > 0 || file->fd < 0) {
        return;
    }
    if (file->own && !file->retired) {
        if (!file->kept && file->end > reuse_size && ftruncate(file->fd, file_header_size) == 0) {
            own_bytes -= std::min(own_bytes, file->end - file_header_size);
            file->end = file_header_size;
        }
        return;
    }
    // Nothing refers to it any more: no record, no backlog message (both are counted in
    // pending); the backlog's place moves on past it.
    if (backlog_file == file) {
        backlog_file = file->successor;
        backlog_offset = file_header_size;
    }
    if (file->own) {
        own_bytes -= std::min(own_bytes, file->end);
        release_file(file, !file->kept);
    } else {
        release_file(file, file->foreign == 0 && !file->kept);
    }
    unlink_from_list(file);
    delete file;
}

} // namespace spool

using namespace spool;

void spool_startup()
{
    adoption_startup();
}

const char *spool_open(const mirvo_settings &pool)
{
    if (state != directory_state::unchecked) {
        return nullptr;
    }
    static char refusal[512];
    const char *problem = nullptr;
    pthread_mutex_lock(&spool_mutex);
    if (state == directory_state::unchecked) {
        directory = pool.spool_dir ? pool.spool_dir : "";
        while (directory.size() > 1 && directory.back() == '/') {
            directory.pop_back();
        }
        sync_ms = pool.spool_sync;
        max_bytes = static_cast<uint64_t>(std::max(pool.spool_max_mb, 0L)) << 20;
        if (directory.empty()) {
            state = directory_state::off;
        } else if ((directory_fd = open_directory(directory, problem)) < 0) {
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

bool spool_append(const async_message &m, uint32_t reporter, bool &in_memory, spool_ref &ref, int &error) noexcept
{
    ref = spool_ref();
    const size_t url_length = m.base_length + m.topic_length;
    const size_t lines_length = m.lines_length - m.auth_length;
    const size_t cafile_length = m.cafile ? strlen(m.cafile) : 0;
    const uint64_t payload =
        message_fixed_size + uint64_t{url_length} + lines_length + m.body_length + cafile_length;
    if (payload > UINT32_MAX - frame_header_size) {
        error = EFBIG;
        return false;
    }
    // The id's first 48 bits are the call's Unix milliseconds (read moments ago): no second clock read.
    uint64_t taken = 0;
    for (int i = 0; i < 6; ++i) {
        taken = taken << 8 | m.id.bytes[i];
    }
    if (taken == 0) {
        taken = now_ms();
    }
    unsigned char head[frame_header_size + message_fixed_size];
    unsigned char *at = head;
    put<uint32_t>(at, frame_magic);
    put<uint32_t>(at, static_cast<uint32_t>(payload));
    put<uint32_t>(at, 0); // checksum, below
    put<char>(at, state_pending);
    put<uint64_t>(at, 0); // no attempt yet
    static_assert(sizeof m.id.bytes == id_size, "the record's id is what the spool keeps");
    message_terms terms = terms_of(m, taken);
    terms.reporter = reporter;
    encode_terms(terms, at);
    at += message_terms_size;
    unsigned char *hash_at = at;
    memset(at, 0, token_hash_size);
    at += token_hash_size;
    put<uint32_t>(at, static_cast<uint32_t>(url_length));
    put<uint32_t>(at, static_cast<uint32_t>(m.base_length));
    put<uint32_t>(at, static_cast<uint32_t>(lines_length));
    put<uint32_t>(at, static_cast<uint32_t>(m.auth_length > 0 ? m.auth_at : 0));
    put<uint32_t>(at, static_cast<uint32_t>(m.body_length));
    put<uint32_t>(at, static_cast<uint32_t>(cafile_length));

    const char *lines_after = m.lines + m.auth_at + m.auth_length;
    const size_t before = m.auth_length > 0 ? m.auth_at : m.lines_length;
    const size_t after = m.auth_length > 0 ? m.lines_length - m.auth_at - m.auth_length : 0;
    iovec parts[] = {{head, sizeof head},
                     {const_cast<char *>(m.base), m.base_length},
                     {const_cast<char *>(m.topic), m.topic_length},
                     {const_cast<char *>(m.lines), before},
                     {const_cast<char *>(lines_after), after},
                     {const_cast<char *>(m.body), m.body_length},
                     {const_cast<char *>(m.cafile ? m.cafile : ""), cafile_length}};
    constexpr size_t parts_count = sizeof parts / sizeof parts[0];
    constexpr size_t token_prefix = sizeof "Authorization: " - 1;
    const size_t total = frame_header_size + static_cast<size_t>(payload);
    // A frame that fits goes out as one piece: the kernel takes one buffer for less than it
    // takes to walk seven. Larger ones are written from where their parts are.
    alignas(16) unsigned char frame[flat_frame_size];
    const bool flat = total <= sizeof frame;
    if (flat) {
        unsigned char *to = frame + sizeof head;
        for (size_t i = 1; i < parts_count; ++i) {
            if (parts[i].iov_len > 0) {
                memcpy(to, parts[i].iov_base, parts[i].iov_len);
                to += parts[i].iov_len;
            }
        }
    }

    pthread_mutex_lock(&spool_mutex);
    bool written = false;
    error = 0;
    if (max_bytes > 0 && own_bytes + others_bytes + total > max_bytes) {
        error = spool_at_bound;
    } else if (m.auth_length > token_prefix) {
        if (const std::string *hash = note_token(m.lines + m.auth_at + token_prefix, m.auth_length - token_prefix - 1)) {
            memcpy(hash_at, hash->data(), token_hash_size);
        } else {
            error = ENOMEM;
        }
    } else {
        note_without_token();
    }
    if (error == 0) {
        note_legacy_terms(m);
        uint32_t sum = crc32c(0, head + 4, 4);
        sum = crc32c(sum, head + frame_header_size, message_fixed_size);
        if (flat) {
            sum = crc32c(sum, frame + sizeof head, total - sizeof head);
        } else {
            for (size_t i = 1; i < parts_count; ++i) {
                sum = crc32c(sum, parts[i].iov_base, parts[i].iov_len);
            }
        }
        memcpy(head + 8, &sum, 4);
        if (flat) {
            memcpy(frame, head, sizeof head);
        }
    }
    if (spool_file *file = error == 0 ? segment_for(total, error) : nullptr) {
        const ssize_t n = flat ? pwrite(file->fd, frame, total, static_cast<off_t>(file->end))
                               : pwritev(file->fd, parts, parts_count, static_cast<off_t>(file->end));
        if (n == static_cast<ssize_t>(total)) {
            // Behind a backlog, a message joins it: the backlog stays one stretch, read in order.
            in_memory = in_memory && backlog_count == 0;
            if (in_memory) {
                ref = {file, file->end};
            } else if (backlog_count++ == 0) {
                backlog_file = file;
                backlog_offset = file->end;
            }
            file->end += total;
            own_bytes += total;
            file->dirty = true;
            ++file->pending;
            written = true;
        } else {
            error = n < 0 ? errno : ENOSPC;
            // A partial frame would read as a torn record: cut it off again.
            if (n > 0 && ftruncate(file->fd, static_cast<off_t>(file->end)) != 0) {
                file->end += static_cast<uint64_t>(n); // skipped as corrupt when read
                own_bytes += static_cast<uint64_t>(n);
            }
        }
    }
    pthread_mutex_unlock(&spool_mutex);
    return written;
}

size_t spool_backlog() noexcept
{
    pthread_mutex_lock(&spool_mutex);
    const size_t n = backlog_count;
    pthread_mutex_unlock(&spool_mutex);
    return n;
}

// A record keeps its file open: the file counts it as pending until finish(), and only
// shutdown (after every thread is joined) or a forked child closes a file otherwise. So a
// record's marks are written without spool_mutex, and a sendAsync call appending a frame
// never waits behind a worker's write.
void spool_attempt(const spool_ref &ref, uint64_t until_ms) noexcept
{
    if (ref.file && ref.file->fd >= 0 && ref.file->header == frame_header_size) {
        write_all_at(ref.file->fd, &until_ms, sizeof until_ms, static_cast<off_t>(ref.offset + mark_offset));
    }
}

void spool_done(const spool_ref &ref) noexcept
{
    if (!ref.file || ref.file->fd < 0) {
        return;
    }
    const char done = state_done;
    write_all_at(ref.file->fd, &done, 1, static_cast<off_t>(ref.offset + state_offset));
    pthread_mutex_lock(&spool_mutex);
    finish(ref.file);
    pthread_mutex_unlock(&spool_mutex);
}

namespace spool {

// One worker at a time reads the backlog: two would take the same message.
static void load_backlog_alone(spool_take take, void *context);

void load_backlog(spool_take take, void *context)
{
    pthread_mutex_lock(&spool_mutex);
    const bool mine = !loading;
    loading = true;
    pthread_mutex_unlock(&spool_mutex);
    if (mine) {
        load_backlog_alone(take, context);
        pthread_mutex_lock(&spool_mutex);
        loading = false;
        pthread_mutex_unlock(&spool_mutex);
    }
}

static void load_backlog_alone(spool_take take, void *context)
{
    std::vector<unsigned char> payload;
    std::string token, lines, cafile;
    for (;;) {
        pthread_mutex_lock(&spool_mutex);
        spool_file *file = backlog_count > 0 ? backlog_file : nullptr;
        while (file && backlog_offset >= file->end && file->successor) {
            file = backlog_file = file->successor;
            backlog_offset = file_header_size;
        }
        const uint64_t offset = backlog_offset;
        if (!file || file->fd < 0 || offset >= file->end) {
            pthread_mutex_unlock(&spool_mutex);
            return;
        }
        ++file->pending; // held while it is read: a record delivered at once cannot end the segment
        const int fd = file->fd;
        unsigned char head[frame_header_size];
        bool read = pread(fd, head, sizeof head, static_cast<off_t>(offset)) == static_cast<ssize_t>(sizeof head);
        const uint32_t length = read ? get<uint32_t>(head + 4) : 0;
        try {
            payload.resize(length);
        } catch (...) {
            read = false;
        }
        read = read && pread(fd, payload.data(), length, static_cast<off_t>(offset + sizeof head)) ==
                           static_cast<ssize_t>(length);
        message_view m;
        bool known = false;
        uint32_t reporter = 0;
        if (read && parse_message(payload.data(), length, m)) {
            known = m.has_token ? known_token(m.hash, token) : (token.clear(), true);
            reporter = m.reporter;
        }
        pthread_mutex_unlock(&spool_mutex);

        spool_adopted record;
        bool taken = false;
        if (known && adopted_view(m, token, lines, cafile, record)) {
            record.ref = {file, offset};
            record.backlog = true;
            taken = take(context, record);
            if (!taken) {
                pthread_mutex_lock(&spool_mutex);
                finish(file);
                pthread_mutex_unlock(&spool_mutex);
                return; // no room: it stays first in the backlog
            }
        }
        pthread_mutex_lock(&spool_mutex);
        backlog_offset = offset + sizeof head + length;
        --backlog_count;
        if (backlog_offset >= file->end && file->successor) {
            backlog_file = file->successor;
            backlog_offset = file_header_size;
        }
        if (!taken) {
            // Unreadable: it stays on disk, pending, for whoever reads this segment next.
            ++counters.corrupt;
            file->kept = true;
            finish(file);
        }
        finish(file); // the hold; a taken record's own count stays with the record
        pthread_mutex_unlock(&spool_mutex);
        if (!taken) {
            reports_backlog_dropped(reporter); // it will not end here
        }
    }
}

} // namespace spool

long spool_periodic(bool room, spool_take take, void *context) noexcept
{
    if (!spool_enabled()) {
        return 60000;
    }
    spool_publish_totals(false);
    const uint64_t now = monotonic_ms();
    int sync_fd = -1;
    pthread_mutex_lock(&spool_mutex);
    long next = 2000;
    if (sync_ms > 0 && own && own->fd >= 0 && own->dirty) {
        if (now >= next_sync_ms) {
            own->dirty = false;
            sync_fd = dup(own->fd); // a shutdown that closes the file meanwhile cannot hand the number on
            next_sync_ms = now + static_cast<uint64_t>(sync_ms);
        }
        next = std::min<long>(next, static_cast<long>(next_sync_ms - std::min(next_sync_ms, now)) + 1);
    }
    const bool backlog = backlog_count > 0;
    pthread_mutex_unlock(&spool_mutex);
    if (sync_fd >= 0) {
        fdatasync(sync_fd);
        close(sync_fd);
    }
    if (room && backlog) {
        load_backlog(take, context);
    }
    return std::max(std::min(next, spool_adoption_due(room, take, context)), 1L);
}

spool_counters spool_stats() noexcept
{
    pthread_mutex_lock(&spool_mutex);
    const spool_counters now = counters;
    pthread_mutex_unlock(&spool_mutex);
    return now;
}

void spool_shutdown()
{
    spool_publish_totals(true);
    pthread_mutex_lock(&spool_mutex);
    for (spool_file *file = files; file; file = file->next) {
        if (file->fd < 0) {
            continue;
        }
        if (file->own) {
            // Records the exit left undelivered stay (still counted pending); a finished segment goes.
            if (file->pending == 0 && !file->kept) {
                unlinkat(directory_fd, file->name.c_str(), 0);
            } else if (sync_ms > 0) {
                fdatasync(file->fd);
            }
            close(file->fd);
            file->fd = -1;
        } else {
            release_file(file, false);
        }
    }
    own = nullptr;
    backlog_file = nullptr;
    backlog_count = 0;
    close_failed();
    pthread_mutex_unlock(&spool_mutex);
    reports_backlog_left(); // the backlog stays for the next process; its reports are not ours
}

void spool_before_fork()
{
    pthread_mutex_lock(&spool_mutex);
}

void spool_after_fork_in_parent()
{
    pthread_mutex_unlock(&spool_mutex);
}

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
    own_bytes = 0;
    backlog_file = nullptr;
    backlog_count = 0;
    loading = false;
    failed_after_fork_in_child();
    counters = spool_counters();
    adoption_after_fork_in_child();
    totals_after_fork_in_child();
    pthread_mutex_unlock(&spool_mutex);
}

namespace spool {

void note_others_bytes(uint64_t bytes)
{
    others_bytes = bytes;
}

} // namespace spool
