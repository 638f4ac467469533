#include "galvony/editor/memory_room.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "galvony/platform/memory.h"

namespace galvony::editor {
namespace {

// What each bound counts of a need; the address limit counts the heaps that no idle one stands in for.
std::uint64_t machine_part(const MemoryNeed& need) { return need.filled; }
std::uint64_t data_part(const MemoryNeed& need) { return saturated_sum(need.filled, need.mapped); }
std::uint64_t address_part(const MemoryNeed& need, std::uint64_t idle_heaps) {
    const std::uint64_t new_heaps = need.thread_heaps - std::min(need.thread_heaps, idle_heaps);
    const std::uint64_t heap_bytes = new_heaps > std::numeric_limits<std::uint64_t>::max() / k_thread_heap_bytes
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : new_heaps * k_thread_heap_bytes;
    return saturated_sum(data_part(need), heap_bytes);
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
    const MemoryAvailable available = memory_available();
    std::lock_guard lock(promised_mutex);
    const auto unpromised = [](std::uint64_t room, std::uint64_t taken) { return room - std::min(room, taken); };
    // Works promised room before this one take the idle heaps first.
    const std::uint64_t idle = available.idle_thread_heaps;
    MemoryNeed both = promised;
    both += need;
    const std::uint64_t promised_address = address_part(promised, idle);
    if (machine_part(need) > unpromised(available.machine, machine_part(promised)) / 2 ||
        data_part(need) > unpromised(available.data, data_part(promised)) ||
        address_part(both, idle) - promised_address > unpromised(available.address, promised_address)) {
        return false;
    }
    promised += need;
    taken_ += need;
    return true;
}

}  // namespace galvony::editor
