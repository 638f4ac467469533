#include "galvony/editor/memory_room.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "galvony/platform/memory.h"

namespace galvony::editor {
namespace {

std::uint64_t less(std::uint64_t bytes, std::uint64_t reused) { return bytes - std::min(bytes, reused); }

// What a need's new threads find mapped from threads that ended: the idle heaps they take over (the ones with the
// least room, as any of them may be taken) and the stacks kept for them.
struct Reused {
    std::uint64_t heap_free = 0;  // written
    std::uint64_t heap_room = 0;  // reserved for data
    std::uint64_t stacks = 0;
};
Reused reused_by(const MemoryNeed& need, const MemoryAvailable& available) {
    Reused reused;
    for (std::size_t k = 0; k < available.idle_heaps.size() && k < need.thread_heaps; ++k) {
        reused.heap_free = saturated_sum(reused.heap_free, available.idle_heaps[k].free);
        reused.heap_room = saturated_sum(reused.heap_room, available.idle_heaps[k].room);
    }
    reused.stacks = std::min(need.mapped, available.kept_stacks);
    return reused;
}

// What each bound counts of a need, beyond what is mapped already for its threads: the data limit the data beyond
// what the idle heaps hold free; the address limit the data beyond that, and, unless the heaps were taken ahead, a
// heap for each new thread less the idle heaps' room.
std::uint64_t machine_part(const MemoryNeed& need) { return need.filled; }
std::uint64_t data_part(const MemoryNeed& need, const MemoryAvailable& available) {
    const Reused reused = reused_by(need, available);
    return saturated_sum(less(need.filled, reused.heap_free), less(need.mapped, reused.stacks));
}
enum class Heaps {
    made,      // taken ahead: every new thread finds one
    at_most,   // as many are made as there are threads beyond the heaps of threads, idle or held
    at_least,  // as many are made as there are threads beyond the idle heaps
};
std::uint64_t address_part(const MemoryNeed& need, const MemoryAvailable& available, Heaps heaps) {
    const Reused reused = reused_by(need, available);
    if (heaps == Heaps::made) {
        return saturated_sum(less(need.filled, reused.heap_free), less(need.mapped, reused.stacks));
    }
    const std::uint64_t made = less(need.thread_heaps, heaps == Heaps::at_most ? available.held_heaps : 0);
    const std::uint64_t heap_bytes = made > std::numeric_limits<std::uint64_t>::max() / k_thread_heap_bytes
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : made * k_thread_heap_bytes;
    return saturated_sum(less(saturated_sum(need.filled, heap_bytes), reused.heap_room),
                         less(need.mapped, reused.stacks));
}

std::mutex promised_mutex;
MemoryNeed promised;  // guarded by promised_mutex

}  // namespace

MemoryNeed& MemoryNeed::operator+=(const MemoryNeed& other) {
    filled = saturated_sum(filled, other.filled);
    mapped = saturated_sum(mapped, other.mapped);
    thread_heaps = saturated_sum(thread_heaps, other.thread_heaps);
    return *this;
}

MemoryRoom::~MemoryRoom() {
    std::lock_guard lock(promised_mutex);
    promised.filled -= taken_.filled;
    promised.mapped -= taken_.mapped;
    promised.thread_heaps -= taken_.thread_heaps;
}

bool MemoryRoom::take(const MemoryNeed& need) {
    std::lock_guard lock(promised_mutex);
    // Works promised room before this one take the idle heaps and the kept stacks first.
    MemoryNeed both = promised;
    both += need;
    const auto fits = [&](const MemoryAvailable& available, Heaps heaps) {
        const std::uint64_t promised_data = data_part(promised, available);
        const std::uint64_t promised_address = address_part(promised, available, heaps);
        return machine_part(need) <= less(available.machine, machine_part(promised)) / 2 &&
               less(data_part(both, available), promised_data) <= less(available.data, promised_data) &&
               less(address_part(both, available, heaps), promised_address) <=
                   less(available.address, promised_address);
    };
    // A heap that a thread which ended left data in, data that outlives it (the sound a decoding thread handed on, a
    // thumbnail), reads in the allocator's report as one a running thread holds; yet the next thread takes it over as
    // any idle one. So the heaps the new threads will take, and those of works promised room before, are taken ahead,
    // as the threads will take them, and what that makes is counted where it lies. Not for a work that would not fit
    // even if every held heap were there for it: it keeps the address space that taking them would hold for good.
    MemoryAvailable available = memory_available();
    if (!fits(available, need.thread_heaps > 0 ? Heaps::at_most : Heaps::made)) {
        return false;
    }
    if (need.thread_heaps > 0) {
        const bool taken = take_thread_heaps_ahead(both.thread_heaps);
        available = memory_available();
        if (!fits(available, taken ? Heaps::made : Heaps::at_least)) {
            return false;
        }
    }
    promised += need;
    taken_ += need;
    return true;
}

}  // namespace galvony::editor
