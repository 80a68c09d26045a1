// The reach gates of background delivery (retry.h's reach_gate), one per fabric origin, with
// the messages each holds back. Guarded by pool_mutex (queue.h), like the queue that uses them.
#pragma once

#include "transport/async/record.h"
#include "transport/retry.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Reachability per fabric origin (scheme, host and port), with the messages it holds back
// while closed, in the order they became ready. Every origin has a gate of its own, so a
// fabric that is down never holds back another's messages. A gate with no message alive is
// idle; once more than max_idle_gates gates are kept, idle ones are dropped (a process that
// posts to many origins keeps memory for those it is using).
struct gate_entry {
    char *origin = nullptr; // malloc'd; nullptr: a free entry
    size_t origin_length = 0;
    reach_gate gate;
    async_record *held_head = nullptr, *held_tail = nullptr;
    size_t alive = 0; // messages to this origin taken and not yet ended
    uint64_t serial = 0; // tells this origin's entry from a later one in the same place
};
extern std::vector<gate_entry> &gates; // a record's gate is its index here

// Held: the gate of the URL's origin (the text before its path), made when there is none;
// false when memory ran out.
bool gate_of(const char *url, size_t url_length, unsigned &index);
// Held: as gate_of, first trying the hint, which it then updates.
bool gate_of(const char *url, size_t url_length, gate_hint &hint, unsigned &index);
// Held: every gate forgotten (a forked child; the records they held are gone).
void clear_gates();
