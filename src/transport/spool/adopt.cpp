// Adoption: the capability tokens this process has used (only their records are taken over),
// and the look at the files of processes that are gone. A record keeps the terms of the call
// that made it (deadline, retry mode, CA file, time limit, id); one whose deadline passed
// goes to failed.mq, one that was in flight when its owner died waits until that attempt's
// time limit has passed, and records are taken only while the queue has room. The look runs
// on a worker outside spool_mutex, taking it for each exchange with the shared state.
#include "transport/spool/spool_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <new>

namespace spool {
namespace {

constexpr long adoption_period_ms = 2000;
// Tokens remembered at most; the least recently used one is forgotten first.
constexpr size_t max_known_tokens = 256;

struct token_use {
    std::string token;
    uint64_t last_used_ms = 0;
};
// Tokens used with sendAsync, by hash; the last one, to skip hashing on repeated calls.
std::map<std::string, token_use> *known_tokens = nullptr;
std::map<std::string, token_use>::iterator *last_use = nullptr;
bool known_without_token = false;
unsigned token_generation = 0;
uint64_t next_adoption_ms = 0;
bool adopting = false;
bool resumable = false; // a file held here has records the queue had no room for
// How this process last sent: records of the earlier format, without terms of their own, go
// out the same way.
struct {
    std::string cafile;
    bool has_cafile = false;
    double timeout_seconds = 0;
} legacy;
// Files found to hold nothing for this process, unchanged since: name → size, mtime, token generation.
struct seen_file {
    off_t size;
    timespec mtime;
    unsigned generation;
};
std::map<std::string, seen_file> *nothing_for_us = nullptr;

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

// With spool_mutex held: forgets the least recently used tokens (never keep) once there
// are too many.
void prune_tokens(std::map<std::string, token_use>::iterator keep)
{
    while (known_tokens->size() > max_known_tokens) {
        auto oldest = known_tokens->end();
        for (auto at = known_tokens->begin(); at != known_tokens->end(); ++at) {
            if (at != keep && (oldest == known_tokens->end() || at->second.last_used_ms < oldest->second.last_used_ms)) {
                oldest = at;
            }
        }
        if (*last_use == oldest) {
            *last_use = known_tokens->end();
        }
        known_tokens->erase(oldest);
    }
}

// Reads the pending records of an adopted file from start (left: those before start that
// stay for others) and takes ours while take() accepts them; where it refused, the file
// remembers the place for resume_files. True when the file holds nothing for this process
// at all. The caller holds the file (a count in pending).
bool take_records(spool_file *file, uint64_t start, size_t left, spool_take take, void *context, size_t &taken)
{
    struct stat info;
    if (fstat(file->fd, &info) != 0) {
        return false;
    }
    bool full = false, waiting = false; // the queue refused one; one waits for its attempt's limit
    size_t skipped = 0;
    uint64_t resume_at = 0;
    std::string token, lines, cafile;
    // URLs with a record held for its attempt mark: the later records to them wait too, so
    // that they do not overtake it (call order per topic).
    std::set<std::string> held_urls;
    const uint64_t now = now_ms();
    frame_reader reader(file->fd, static_cast<uint64_t>(info.st_size), file->header, start);
    frame_view frame;
    while (reader.next(frame, true)) {
        if (frame.state != state_pending) {
            // A failed one stays for the tool: the file must not go while it holds one.
            file->kept = file->kept || frame.state == state_failed;
            continue;
        }
        ++left;
        message_view m;
        if (!parse_message(frame.payload, frame.length, m)) {
            continue;
        }
        pthread_mutex_lock(&spool_mutex);
        const bool known = m.has_token ? known_token(m.hash, token) : (token.clear(), known_without_token);
        if (known) {
            ++file->pending; // before take: a worker may deliver it at once
        }
        pthread_mutex_unlock(&spool_mutex);
        if (!known) {
            continue;
        }
        const spool_ref ref{file, frame.offset};
        if (m.has_terms && m.deadline_ms > 0 && m.deadline_ms <= now) {
            spool_failure failure;
            failure.error = "its deadline passed before it was delivered";
            failure.attempts = 0;
            spool_dead_letter(ref, failure);
            pthread_mutex_lock(&spool_mutex);
            ++counters.expired;
            pthread_mutex_unlock(&spool_mutex);
            --left;
            continue;
        }
        spool_adopted record;
        // An attempt its owner started may still reach the fabric until its time limit.
        bool in_flight = frame.mark_ms > now;
        try {
            std::string url(m.url, m.url_length);
            if (in_flight) {
                held_urls.insert(std::move(url));
            } else {
                in_flight = held_urls.count(url) > 0;
            }
        } catch (...) {
            in_flight = true; // no memory to tell: it waits for a later look
        }
        if (!in_flight && adopted_view(m, token, lines, cafile, record)) {
            record.ref = ref;
            if (take(context, record)) {
                ++taken;
                --left;
                continue;
            }
            full = true;
            resume_at = frame.offset;
            skipped = left - 1;
        }
        waiting = waiting || in_flight;
        pthread_mutex_lock(&spool_mutex);
        --file->pending;
        pthread_mutex_unlock(&spool_mutex);
        if (full) {
            break; // the rest is read when there is room again
        }
    }

    pthread_mutex_lock(&spool_mutex);
    counters.corrupt += reader.corrupt;
    counters.adopted += taken;
    file->foreign = left;
    file->resume_at = resume_at;
    file->skipped = skipped;
    file->kept = file->kept || reader.exhausted; // what was not read is not ours to remove
    pthread_mutex_unlock(&spool_mutex);
    return taken == 0 && left > 0 && !full && !waiting && !reader.exhausted;
}

// One file whose owner may be gone: its records for us are taken while take() accepts them.
void adopt_file(const char *name, spool_take take, void *context)
{
    struct stat held, listed;
    const int fd = open_regular(directory_fd, name, O_RDWR, held);
    if (fd < 0) {
        return;
    }
    // Locked by a live owner or another adopter; or removed (or replaced) meanwhile.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 ||
        fstatat(directory_fd, name, &listed, AT_SYMLINK_NOFOLLOW) != 0 || held.st_ino != listed.st_ino ||
        held.st_dev != listed.st_dev || !S_ISREG(held.st_mode)) {
        close(fd);
        return;
    }
    pthread_mutex_lock(&spool_mutex);
    const unsigned generation = token_generation;
    bool unchanged = false;
    try {
        auto seen = nothing_for_us->find(name);
        unchanged = seen != nothing_for_us->end() && seen->second.size == held.st_size &&
                    seen->second.mtime.tv_sec == held.st_mtim.tv_sec &&
                    seen->second.mtime.tv_nsec == held.st_mtim.tv_nsec && seen->second.generation == generation;
    } catch (...) {
    }
    pthread_mutex_unlock(&spool_mutex);
    const size_t header = unchanged ? 0 : spool_header_of(fd);
    auto *file = header ? new (std::nothrow) spool_file : nullptr;
    if (file) {
        try {
            file->name = name;
        } catch (...) {
            delete file;
            file = nullptr;
        }
    }
    if (!file) {
        close(fd); // unchanged since we found nothing in it, not a spool file, or no memory
        return;
    }
    file->fd = fd;
    file->header = header;
    // Held until every record is read: a worker that delivers the first ones at once must not
    // release the file under the loop.
    file->pending = 1;
    pthread_mutex_lock(&spool_mutex);
    link_file(file);
    pthread_mutex_unlock(&spool_mutex);

    size_t taken = 0;
    const bool nothing = take_records(file, file_header_size, 0, take, context, taken);
    pthread_mutex_lock(&spool_mutex);
    if (nothing) {
        try {
            (*nothing_for_us)[name] = {held.st_size, held.st_mtim, generation};
        } catch (...) {
        }
    }
    finish(file); // the hold: a file with nothing left for anyone goes
    pthread_mutex_unlock(&spool_mutex);
}

// Goes on with the files this process holds where the queue had no room for more.
void resume_files(spool_take take, void *context)
{
    for (;;) {
        pthread_mutex_lock(&spool_mutex);
        spool_file *file = files;
        while (file && !(file->fd >= 0 && !file->own && file->resume_at > 0)) {
            file = file->next;
        }
        uint64_t start = 0;
        size_t left = 0;
        if (file) {
            start = file->resume_at;
            left = file->skipped;
            file->resume_at = 0;
            ++file->pending; // the hold
        }
        pthread_mutex_unlock(&spool_mutex);
        if (!file) {
            return;
        }
        size_t taken = 0;
        take_records(file, start, left, take, context, taken);
        pthread_mutex_lock(&spool_mutex);
        const bool stopped = file->resume_at > 0;
        finish(file);
        pthread_mutex_unlock(&spool_mutex);
        if (stopped) {
            return; // the queue is full again
        }
    }
}

} // namespace

void adoption_startup()
{
    // Once per process: what the maps hold (known tokens) must outlive a module reload.
    if (!known_tokens) {
        known_tokens = new std::map<std::string, token_use>;
        last_use = new std::map<std::string, token_use>::iterator(known_tokens->end());
        nothing_for_us = new std::map<std::string, seen_file>;
    }
}

void adoption_after_fork_in_child()
{
    adopting = false;
    next_adoption_ms = 0;
}

const std::string *note_token(const char *token, size_t length)
{
    try {
        auto &last = *last_use;
        if (!(last != known_tokens->end() && last->second.token.size() == length &&
              memcmp(last->second.token.data(), token, length) == 0)) {
            std::string hash = token_hash(token, length);
            if (hash.empty()) {
                return nullptr;
            }
            auto [at, added] = known_tokens->try_emplace(std::move(hash));
            if (added) {
                at->second.token.assign(token, length);
                ++token_generation;
            }
            at->second.last_used_ms = now_ms();
            last = at;
            prune_tokens(at);
        }
        return &last->first;
    } catch (...) {
        return nullptr;
    }
}

void note_legacy_terms(const async_message &m)
{
    const bool has_cafile = m.cafile != nullptr;
    try {
        if (legacy.has_cafile != has_cafile || (has_cafile && legacy.cafile != m.cafile)) {
            legacy.cafile = has_cafile ? m.cafile : "";
            legacy.has_cafile = has_cafile;
        }
    } catch (...) {
        legacy.has_cafile = false;
    }
    legacy.timeout_seconds = m.timeout_seconds;
}

void note_without_token()
{
    known_without_token = true;
}

bool known_token(const unsigned char *hash, std::string &token)
{
    try {
        auto found = known_tokens->find(std::string(reinterpret_cast<const char *>(hash), token_hash_size));
        if (found == known_tokens->end()) {
            return false;
        }
        token = found->second.token;
        return true;
    } catch (...) {
        return false;
    }
}

bool knows_without_token()
{
    return known_without_token;
}

bool adopted_view(const message_view &m, const std::string &token, std::string &lines, std::string &cafile,
                  spool_adopted &out)
{
    try {
        lines.assign(m.lines, m.auth_at);
        if (m.has_token) {
            lines.append("Authorization: ").append(token).push_back('\0');
        }
        lines.append(m.lines + m.auth_at, m.lines_length - m.auth_at);
        cafile.assign(m.cafile, m.has_cafile ? m.cafile_length : 0);
    } catch (...) {
        return false;
    }
    bool has_cafile = m.has_cafile;
    double timeout_seconds = m.timeout_ms / 1000.0;
    if (!m.has_terms) {
        pthread_mutex_lock(&spool_mutex);
        try {
            cafile = legacy.cafile;
            has_cafile = legacy.has_cafile;
        } catch (...) {
            has_cafile = false;
        }
        timeout_seconds = legacy.timeout_seconds;
        pthread_mutex_unlock(&spool_mutex);
    }
    const uint64_t now = now_ms();
    out.url = m.url;
    out.url_length = m.url_length;
    out.lines = lines.data();
    out.lines_length = lines.size();
    out.body = m.body;
    out.body_length = m.body_length;
    out.ssl_checks = m.ssl_checks;
    out.cafile = has_cafile ? cafile.c_str() : nullptr;
    out.timeout_seconds = timeout_seconds;
    out.has_terms = m.has_terms;
    out.retry = m.retry;
    out.has_deadline = m.deadline_ms > 0;
    out.deadline_seconds = m.deadline_ms > now ? (m.deadline_ms - now) / 1000.0 : 0;
    out.id = m.id;
    out.backlog = false;
    out.reporter = m.reporter;
    out.ref = spool_ref();
    return true;
}

void adopt_all(spool_take take, void *context)
{
    std::vector<std::string> names;
    uint64_t bytes = 0;
    const int listing_fd = dup(directory_fd);
    DIR *listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (!listing) {
        if (listing_fd >= 0) {
            close(listing_fd);
        }
        return;
    }
    rewinddir(listing);
    try {
        while (dirent *entry = readdir(listing)) {
            const size_t n = strlen(entry->d_name);
            if (n > 9 && strncmp(entry->d_name, "spool-", 6) == 0 && strcmp(entry->d_name + n - 3, ".mq") == 0) {
                names.emplace_back(entry->d_name);
            }
        }
    } catch (...) {
    }
    closedir(listing);
    for (const std::string &name : names) {
        pthread_mutex_lock(&spool_mutex);
        bool held = false; // a segment of ours, or already adopted by this process
        for (spool_file *file = files; file && !held; file = file->next) {
            held = file->fd >= 0 && file->name == name;
        }
        pthread_mutex_unlock(&spool_mutex);
        if (!held) {
            adopt_file(name.c_str(), take, context);
            struct stat info;
            if (fstatat(directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
                bytes += static_cast<uint64_t>(info.st_size);
            }
        }
    }
    pthread_mutex_lock(&spool_mutex);
    note_others_bytes(bytes);
    pthread_mutex_unlock(&spool_mutex);
}

} // namespace spool

using namespace spool;

long spool_adoption_due(bool room, spool_take take, void *context) noexcept
{
    const uint64_t now = monotonic_ms();
    bool adopt = false;
    pthread_mutex_lock(&spool_mutex);
    if (room && !adopting && directory_fd >= 0 && now >= next_adoption_ms) {
        adopting = true;
        adopt = true;
        next_adoption_ms = now + adoption_period_ms;
    }
    const long next = static_cast<long>(next_adoption_ms - std::min(next_adoption_ms, now)) + 1;
    bool resume = false;
    if (!adopt && room && !adopting && resumable) {
        adopting = true;
        resume = true;
    }
    pthread_mutex_unlock(&spool_mutex);
    if (adopt) {
        adopt_all(take, context);
    } else if (resume) {
        resume_files(take, context);
    }
    if (adopt || resume) {
        pthread_mutex_lock(&spool_mutex);
        adopting = false;
        resumable = false;
        for (spool_file *file = files; file && !resumable; file = file->next) {
            resumable = file->fd >= 0 && !file->own && file->resume_at > 0;
        }
        pthread_mutex_unlock(&spool_mutex);
    }
    return room ? (resumable ? std::min(next, 50L) : next) : adoption_period_ms;
}
