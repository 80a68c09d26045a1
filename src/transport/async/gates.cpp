// The table of reach gates (gates.h): one per origin, found from the last message's gate
// without a search when the origin is the same, idle ones dropped past max_idle_gates.
// pool_mutex is held by every caller.
#include "transport/async/gates.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Never destroyed: a thread that outlives module shutdown may still look a gate up, and the
// origins stay reachable to the end (no leak to report).
std::vector<gate_entry> &gates = *new std::vector<gate_entry>;

namespace {

constexpr size_t max_idle_gates = 64;
size_t gates_in_use = 0;
uint64_t last_serial = 0;
// The gate of the last message: nearly every call goes to the origin of the one before.
size_t last_gate = SIZE_MAX;

bool same_origin(const gate_entry &entry, const char *url, size_t url_length)
{
    const size_t n = entry.origin_length;
    return entry.origin && url_length >= n && memcmp(url, entry.origin, n) == 0 && (url_length == n || url[n] == '/');
}

void drop_idle_gates()
{
    for (size_t i = 0; i < gates.size(); ++i) {
        gate_entry &entry = gates[i];
        if (entry.origin && entry.alive == 0 && !entry.held_head) {
            free(entry.origin);
            entry = gate_entry();
            --gates_in_use;
            if (last_gate == i) {
                last_gate = SIZE_MAX;
            }
        }
    }
}

} // namespace

bool gate_of(const char *url, size_t url_length, unsigned &index)
{
    if (last_gate < gates.size() && same_origin(gates[last_gate], url, url_length)) {
        index = static_cast<unsigned>(last_gate);
        return true;
    }
    const char *scheme_end = static_cast<const char *>(memmem(url, url_length, "://", 3));
    const char *host = scheme_end ? scheme_end + 3 : url;
    const char *path = static_cast<const char *>(memchr(host, '/', url_length - static_cast<size_t>(host - url)));
    const size_t length = path ? static_cast<size_t>(path - url) : url_length;
    size_t free_entry = SIZE_MAX;
    for (size_t i = 0; i < gates.size(); ++i) {
        const gate_entry &entry = gates[i];
        if (entry.origin && entry.origin_length == length && memcmp(entry.origin, url, length) == 0) {
            index = static_cast<unsigned>(last_gate = i);
            return true;
        }
        if (!entry.origin && free_entry == SIZE_MAX) {
            free_entry = i;
        }
    }
    if (gates_in_use >= max_idle_gates) {
        drop_idle_gates();
        free_entry = SIZE_MAX;
        for (size_t i = 0; i < gates.size() && free_entry == SIZE_MAX; ++i) {
            free_entry = gates[i].origin ? SIZE_MAX : i;
        }
    }
    char *origin = static_cast<char *>(malloc(length ? length : 1));
    if (!origin) {
        return false;
    }
    if (free_entry == SIZE_MAX) {
        try {
            gates.emplace_back();
        } catch (...) {
            free(origin);
            return false;
        }
        free_entry = gates.size() - 1;
    }
    gate_entry &entry = gates[free_entry];
    memcpy(origin, url, length);
    entry.origin = origin;
    entry.origin_length = length;
    entry.serial = ++last_serial;
    ++gates_in_use;
    index = static_cast<unsigned>(last_gate = free_entry);
    return true;
}

bool gate_of(const char *url, size_t url_length, gate_hint &hint, unsigned &index)
{
    if (hint.serial != 0 && hint.index < gates.size() && gates[hint.index].serial == hint.serial) {
        index = hint.index;
        return true;
    }
    if (!gate_of(url, url_length, index)) {
        return false;
    }
    hint.index = index;
    hint.serial = gates[index].serial;
    return true;
}

void clear_gates()
{
    for (gate_entry &entry : gates) {
        free(entry.origin);
    }
    gates.clear();
    gates_in_use = 0;
    last_gate = SIZE_MAX;
}
