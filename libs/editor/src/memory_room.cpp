#include "galvony/editor/memory_room.h"

#include <algorithm>
#include <mutex>

#include "galvony/platform/memory.h"

namespace galvony::editor {
namespace {

// What each bound counts of a need.
std::uint64_t machine_part(const MemoryNeed& need) { return need.filled; }
std::uint64_t data_part(const MemoryNeed& need) { return saturated_sum(need.filled, need.mapped); }
std::uint64_t address_part(const MemoryNeed& need) { return saturated_sum(data_part(need), need.reserved); }

std::mutex promised_mutex;
MemoryNeed promised;  // guarded by promised_mutex

}  // namespace

MemoryNeed& MemoryNeed::operator+=(const MemoryNeed& other) {
    filled = saturated_sum(filled, other.filled);
    mapped = saturated_sum(mapped, other.mapped);
    reserved = saturated_sum(reserved, other.reserved);
    return *this;
}

MemoryRoom::~MemoryRoom() {
    std::lock_guard lock(promised_mutex);
    promised.filled -= taken_.filled;
    promised.mapped -= taken_.mapped;
    promised.reserved -= taken_.reserved;
}

bool MemoryRoom::take(const MemoryNeed& need) {
    const MemoryAvailable available = memory_available();
    std::lock_guard lock(promised_mutex);
    const auto unpromised = [](std::uint64_t room, std::uint64_t taken) { return room - std::min(room, taken); };
    if (machine_part(need) > unpromised(available.machine, machine_part(promised)) / 2 ||
        data_part(need) > unpromised(available.data, data_part(promised)) / 4 * 3 ||
        address_part(need) > unpromised(available.address, address_part(promised)) / 4 * 3) {
        return false;
    }
    promised += need;
    taken_ += need;
    return true;
}

}  // namespace galvony::editor
