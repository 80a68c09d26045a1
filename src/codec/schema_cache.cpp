// The per-thread cache of parsed schemas: a chained hash table over the texts' hashes and a
// list from the most to the least recently used entry.
#include "codec/schema_cache.h"
#include "module/settings.h"

#include <cstring>
#include <memory>
#include <vector>

namespace mirvo_codec {

struct schema_entry {
    parsed_schema parsed;
    const char *text = nullptr; // a copy, in parsed.memory, while the entry is cached
    size_t length = 0;
    // A pair: text is the writer's text, a NUL, then the reader's (no text holds a NUL).
    bool pair = false;
    std::unique_ptr<parsed_schema> reader;
    const resolved_node *plan = nullptr; // in parsed.memory
    uint64_t hash = 0;
    unsigned holds = 0; // calls walking it, and the cache while it lists the entry
    schema_entry *newer = nullptr;
    schema_entry *older = nullptr;
    schema_entry *next_in_bucket = nullptr;
};

namespace {

// This thread's schemas that hold property keys of the current request.
thread_local std::vector<parsed_schema *> keyed_schemas;

void release_keys(parsed_schema &parsed)
{
    while (parsed.keyed) {
        schema_field *field = parsed.keyed;
        parsed.keyed = field->next_keyed;
        if (field->key) {
            zend_string_release(field->key);
            field->key = nullptr;
        }
        if (field->default_string) {
            zend_string_release(field->default_string);
            field->default_string = nullptr;
        }
    }
}

void drop(schema_entry *entry)
{
    if (--entry->holds == 0) {
        if (entry->parsed.keyed) {
            // Freed within the request that made its keys (evicted, or not cached).
            release_keys(entry->parsed);
            for (auto &listed : keyed_schemas) {
                if (listed == &entry->parsed) {
                    listed = keyed_schemas.back();
                    keyed_schemas.pop_back();
                    break;
                }
            }
        }
        delete entry;
    }
}

// Four independent lanes of multiply-rotate over 8-byte words: a schema text of a few hundred
// bytes costs a few dozen cycles. Only the table's spread depends on it; a match is always
// confirmed byte by byte.
zend_always_inline uint64_t text_hash(const char *p, size_t n)
{
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
    auto word = [](const char *q) {
        uint64_t w;
        std::memcpy(&w, q, sizeof w);
        return w;
    };
    auto step = [](uint64_t lane, uint64_t w) {
        uint64_t x = (lane ^ w) * k;
        return (x << 31) | (x >> 33);
    };
    uint64_t a = 0x243F6A8885A308D3ull ^ n, b = 0x13198A2E03707344ull, c = 0xA4093822299F31D0ull,
             d = 0x082EFA98EC4E6C89ull;
    for (; n >= 32; p += 32, n -= 32) {
        a = step(a, word(p));
        b = step(b, word(p + 8));
        c = step(c, word(p + 16));
        d = step(d, word(p + 24));
    }
    for (; n >= 8; p += 8, n -= 8) {
        a = step(a, word(p));
    }
    if (n) {
        uint64_t w = 0;
        std::memcpy(&w, p, n);
        b = step(b, w);
    }
    uint64_t h = step(step(step(a, b), c), d);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
}

class schema_cache {
public:
    schema_cache() = default;
    schema_cache(const schema_cache &) = delete;
    schema_cache &operator=(const schema_cache &) = delete;
    // At thread end: frees plain heap memory only, which is safe however late it runs.
    ~schema_cache() { trim(0); }

    static schema_cache &local()
    {
        static thread_local schema_cache cache;
        return cache;
    }

    // Entries found by the PHP strings of their texts (those found a second time: a text used
    // once, the cold case, pays nothing for it). A slot holds a reference to each string,
    // so that while it is there no other string can take its address, nor can the string change
    // (PHP separates a string it shares before writing to it); and one to its entry, which stays
    // valid when the cache evicts it. Request memory: emptied at the end of every request.
    struct memo_slot {
        zend_string *writer = nullptr;
        zend_string *reader = nullptr;
        schema_entry *entry = nullptr;
    };

    static bool memorable(zend_string *s)
    {
        // Another thread's persistent string is not ours to count.
        return s && (ZSTR_IS_INTERNED(s) || !(GC_FLAGS(s) & IS_STR_PERSISTENT));
    }

    memo_slot &memo(zend_string *writer, zend_string *reader)
    {
        uintptr_t at = (uintptr_t(writer) >> 4) ^ (uintptr_t(reader) >> 6);
        return memo_[(at ^ (at >> 7)) & (memo_size - 1)];
    }

    schema_entry *remembered(zend_string *writer, zend_string *reader)
    {
        memo_slot &slot = memo(writer, reader);
        return slot.entry && slot.writer == writer && slot.reader == reader ? slot.entry : nullptr;
    }

    void remember(zend_string *writer, zend_string *reader, schema_entry *entry)
    {
        if (!memorable(writer) || (reader && !memorable(reader))) {
            return;
        }
        memo_slot &slot = memo(writer, reader);
        forget(slot);
        slot.writer = zend_string_copy(writer);
        slot.reader = reader ? zend_string_copy(reader) : nullptr;
        slot.entry = entry;
        entry->holds++;
        memo_used_ = true;
    }

    void forget_all()
    {
        if (memo_used_) {
            for (memo_slot &slot : memo_) {
                forget(slot);
            }
            memo_used_ = false;
        }
    }

    // second is the reader's text of a pair, or null.
    schema_entry *find(uint64_t hash, const char *text, size_t length, const char *second = nullptr,
                       size_t second_length = 0)
    {
        if (buckets_.empty()) {
            return nullptr;
        }
        bool pair = second != nullptr;
        size_t total = pair ? length + 1 + second_length : length;
        for (schema_entry *e = buckets_[hash & (buckets_.size() - 1)]; e; e = e->next_in_bucket) {
            if (e->hash == hash && e->length == total && e->pair == pair && std::memcmp(e->text, text, length) == 0 &&
                (!pair || std::memcmp(e->text + length + 1, second, second_length) == 0)) {
                unlink(e);
                link_newest(e);
                return e;
            }
        }
        return nullptr;
    }

    // Lists the entry (its text, length and hash set) as the newest, making room first.
    void add(schema_entry *entry, size_t capacity)
    {
        if (count_ + 1 > buckets_.size()) {
            rehash(buckets_.empty() ? 8 : 2 * buckets_.size()); // may throw: nothing changed yet
        }
        trim(capacity - 1);
        schema_entry *&head = buckets_[entry->hash & (buckets_.size() - 1)];
        entry->next_in_bucket = head;
        head = entry;
        link_newest(entry);
        entry->holds++;
        count_++;
    }

    void trim(size_t capacity)
    {
        while (count_ > capacity) {
            evict(oldest_);
        }
    }

private:
    static constexpr size_t memo_size = 16;
    memo_slot memo_[memo_size];
    bool memo_used_ = false;

    static void forget(memo_slot &slot)
    {
        if (slot.entry) {
            zend_string_release(slot.writer);
            if (slot.reader) {
                zend_string_release(slot.reader);
            }
            drop(slot.entry);
            slot = memo_slot();
        }
    }

    std::vector<schema_entry *> buckets_; // a power of two long, or empty
    schema_entry *newest_ = nullptr;
    schema_entry *oldest_ = nullptr;
    size_t count_ = 0;

    void unlink(schema_entry *e)
    {
        (e->newer ? e->newer->older : newest_) = e->older;
        (e->older ? e->older->newer : oldest_) = e->newer;
        e->newer = e->older = nullptr;
    }

    void link_newest(schema_entry *e)
    {
        e->older = newest_;
        e->newer = nullptr;
        (newest_ ? newest_->newer : oldest_) = e;
        newest_ = e;
    }

    void evict(schema_entry *e)
    {
        schema_entry **at = &buckets_[e->hash & (buckets_.size() - 1)];
        while (*at != e) {
            at = &(*at)->next_in_bucket;
        }
        *at = e->next_in_bucket;
        unlink(e);
        count_--;
        drop(e);
    }

    void rehash(size_t size)
    {
        std::vector<schema_entry *> grown(size, nullptr);
        for (schema_entry *e = oldest_; e; e = e->newer) {
            schema_entry *&head = grown[e->hash & (size - 1)];
            e->next_in_bucket = head;
            head = e;
        }
        buckets_.swap(grown);
    }
};

} // namespace

schema_node *schema_hold::root() const
{
    return entry_->parsed.root;
}

schema_node *schema_hold::reader_root() const
{
    return entry_->reader->root;
}

const resolved_node *schema_hold::plan() const
{
    return entry_->plan;
}

// Lists a field that is about to hold request memory (it holds none yet) with its schema.
zend_always_inline void schema_hold::link_request_field(schema_field &field)
{
    parsed_schema &parsed = entry_->parsed;
    if (!parsed.keyed) {
        keyed_schemas.push_back(&parsed); // may throw: nothing made yet
    }
    field.next_keyed = parsed.keyed;
    parsed.keyed = &field;
}

zend_string *schema_hold::property_key(schema_field &field)
{
    if (!field.key) {
        if (!field.default_string) {
            link_request_field(field);
        }
        field.key = zend_string_init(field.name, field.name_length, false);
        ZSTR_H(field.key) = field.hash;
    }
    return field.key;
}

zend_string *schema_hold::default_string(schema_field &field, const char *text, size_t length)
{
    if (!field.default_string) {
        if (!field.key) {
            link_request_field(field);
        }
        field.default_string = zend_string_init(text, length, false);
    }
    return field.default_string;
}

void release_request_keys()
{
    schema_cache::local().forget_all();
    for (parsed_schema *parsed : keyed_schemas) {
        release_keys(*parsed);
    }
    keyed_schemas.clear();
}

void schema_hold::release()
{
    if (entry_) {
        drop(entry_);
        entry_ = nullptr;
    }
}

bool hold_schema(const char *text, size_t length, schema_hold &out, std::string *error, zend_string *source)
{
    out.release();
    schema_cache &cache = schema_cache::local();
    if (source) {
        if (schema_entry *known = cache.remembered(source, nullptr)) {
            known->holds++;
            out.entry_ = known;
            return true;
        }
    }
    length = strnlen(text, length);
    const long size = mirvo_request_settings().schema_cache_size;
    const size_t capacity = size > 0 ? size_t(size) : 0;
    uint64_t hash = 0;
    if (capacity) {
        hash = text_hash(text, length);
        if (schema_entry *found = cache.find(hash, text, length)) {
            found->holds++;
            out.entry_ = found;
            if (source) {
                cache.remember(source, nullptr, found);
            }
            return true;
        }
    }
    cache.trim(capacity);

    std::unique_ptr<schema_entry> fresh(new schema_entry);
    if (!parse_schema(text, length, fresh->parsed, error)) {
        return false;
    }
    fresh->holds = 1;
    if (capacity) {
        char *copy = static_cast<char *>(fresh->parsed.memory.allocate(length ? length : 1));
        std::memcpy(copy, text, length);
        fresh->text = copy;
        fresh->length = length;
        fresh->hash = hash;
        cache.add(fresh.get(), capacity);
    }
    out.entry_ = fresh.release();
    return true;
}

} // namespace mirvo_codec

namespace mirvo_codec {

resolution_outcome hold_resolution(const char *writer, size_t writer_length, const char *reader,
                                   size_t reader_length, schema_hold &out, std::string &error,
                                   zend_string *writer_source, zend_string *reader_source)
{
    out.release();
    schema_cache &cache = schema_cache::local();
    const bool sources = writer_source && reader_source;
    if (sources) {
        if (schema_entry *known = cache.remembered(writer_source, reader_source)) {
            known->holds++;
            out.entry_ = known;
            return resolved;
        }
    }
    writer_length = strnlen(writer, writer_length);
    reader_length = strnlen(reader, reader_length);
    const long size = mirvo_request_settings().schema_cache_size;
    const size_t capacity = size > 0 ? size_t(size) : 0;
    uint64_t hash = 0;
    if (capacity) {
        // The reader's text only sampled (its ends and length): the hash spreads the table,
        // and a match is confirmed byte by byte whatever it is.
        size_t sample = reader_length < 128 ? reader_length : 64;
        hash = text_hash(writer, writer_length) * 0x9E3779B97F4A7C15ull ^ text_hash(reader, sample) ^
               text_hash(reader + reader_length - sample, sample) * 31 ^ reader_length;
        if (schema_entry *found = cache.find(hash, writer, writer_length, reader, reader_length)) {
            found->holds++;
            out.entry_ = found;
            if (sources) {
                cache.remember(writer_source, reader_source, found);
            }
            return resolved;
        }
    }
    cache.trim(capacity);

    std::unique_ptr<schema_entry> fresh(new schema_entry);
    fresh->reader.reset(new parsed_schema);
    if (!parse_schema(writer, writer_length, fresh->parsed, nullptr) ||
        !parse_schema(reader, reader_length, *fresh->reader, nullptr)) {
        return invalid_schema;
    }
    fresh->plan = resolve_schemas(fresh->parsed.root, fresh->reader->root, fresh->parsed.memory, error);
    if (!fresh->plan) {
        return unresolvable;
    }
    fresh->holds = 1;
    fresh->pair = true;
    if (capacity) {
        size_t length = writer_length + 1 + reader_length;
        char *copy = static_cast<char *>(fresh->parsed.memory.allocate(length));
        std::memcpy(copy, writer, writer_length);
        copy[writer_length] = '\0';
        std::memcpy(copy + writer_length + 1, reader, reader_length);
        fresh->text = copy;
        fresh->length = length;
        fresh->hash = hash;
        cache.add(fresh.get(), capacity);
    }
    out.entry_ = fresh.release();
    return resolved;
}

} // namespace mirvo_codec
