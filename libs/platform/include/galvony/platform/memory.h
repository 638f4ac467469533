#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace galvony {

// Address space the allocator reserves for the heap of a thread that allocates, when it has none idle to give it:
// twice glibc's largest mmap threshold. Only what the thread fills of it is data or the machine's memory.
constexpr std::uint64_t k_thread_heap_bytes = 2 * 4 * 1024 * 1024 * sizeof(long);

// A heap of the allocator's that no running thread holds: the next thread to allocate takes it over, and fills what
// it holds free before the process grows.
struct IdleHeap {
    std::uint64_t free = 0;  // written and free: data the process holds already
    // Address space it holds for data: what it holds free, and the rest of its reservation (k_thread_heap_bytes).
    std::uint64_t room = 0;

    bool operator==(const IdleHeap&) const = default;
};

// The idle heaps in a report of glibc's malloc_info, the least room first. A heap the report does not describe
// whole counts as held.
std::vector<IdleHeap> idle_heaps_in(std::string_view report);

// The stack a new thread maps: the process's default, which follows its stack limit.
std::uint64_t thread_stack_bytes();

// Bytes of thread stacks in a /proc/<pid>/maps listing that no running thread uses: glibc keeps some stacks of
// threads that ended (40 MB at most) for the next threads it starts. Each of its stacks is `stack_bytes` just above
// a guard; those beyond one for each of the process's `threads` but the first are kept.
// A thread whose stack is of another size makes the count lower, never higher.
std::uint64_t kept_stack_bytes_in(std::istream& maps, std::uint64_t stack_bytes, std::uint64_t threads);

// Has `count` threads take a heap of the allocator's all at once, as that many new threads that allocate will: each
// takes over a heap no running thread holds, whatever the threads that held it before left in it, or has one made while
// the address space allows it. Afterwards at least that many heaps lie idle for the next threads, in the address space
// the process holds. False when the threads could not be started.
bool take_thread_heaps_ahead(std::uint64_t count);

// Bytes this process could still take, by three bounds: what the machine counts available (MemAvailable, which
// leaves out swap), which everything else that runs shares, and what the process's own address-space and data limits
// leave above what it holds of each. Without anything to read, a bound is the most a 64-bit count holds.
struct MemoryAvailable {
    std::uint64_t machine = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t address = std::numeric_limits<std::uint64_t>::max();  // RLIMIT_AS above VmSize
    std::uint64_t data = std::numeric_limits<std::uint64_t>::max();     // RLIMIT_DATA above VmData
    // The heaps threads that have ended left, which the next threads to allocate take over, the least room first.
    std::vector<IdleHeap> idle_heaps;
    // The other heaps of threads: held by a running thread, or by data a thread that ended left in it; the next
    // threads take over the latter as they take over idle ones.
    std::uint64_t held_heaps = 0;
    std::uint64_t kept_stacks = 0;  // bytes of stacks kept for the next threads to start
};
MemoryAvailable memory_available();

// The bytes of a "Key:   123 kB" line of /proc/self/status (VmData, VmHWM, ...); none without that line.
std::optional<std::uint64_t> process_status_bytes(std::string_view key);

}  // namespace galvony
