#pragma once

#include <cstdint>
#include <limits>

namespace galvony::editor {

// Sizes add up to at most the largest one there is: a need past any memory is refused, never wrapped round to fit.
inline std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What a piece of work will take beside what the process holds now, by how the machine and the process's limits
// count it.
struct MemoryNeed {
    std::uint64_t filled = 0;  // written: the machine's memory, the process's data and its address space
    // Data mapped but mostly never written (thread stacks): the data and address limits. New threads take over the
    // stacks of threads that ended first.
    std::uint64_t mapped = 0;
    // New threads that allocate: each takes over a heap the allocator holds idle, whose room it fills first, or
    // reserves one in address space alone (the address limit).
    std::uint64_t thread_heaps = 0;

    MemoryNeed& operator+=(const MemoryNeed& other);
};

// A share of the memory, given back when it goes. Room taken and not yet filled is promised: the machine counts
// untouched room as free, so works that start together count each other's.
class MemoryRoom {
public:
    MemoryRoom() = default;
    ~MemoryRoom();
    MemoryRoom(const MemoryRoom&) = delete;
    MemoryRoom& operator=(const MemoryRoom&) = delete;

    // The work may take half of what the machine has available: whatever else runs on it, the game first, keeps the
    // other half. Of what the process's own limits leave it may take all: a need counts the most the work will hold,
    // so a limit refuses only what would not fit. False, taking nothing, when it does not fit.
    bool take(const MemoryNeed& need);

private:
    MemoryNeed taken_;
};

}  // namespace galvony::editor
