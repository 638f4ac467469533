#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace galvony {

// Address space the allocator reserves for the heap of a thread that allocates, when it has none idle to give it:
// twice glibc's largest mmap threshold. Only what the thread fills of it is data or the machine's memory.
constexpr std::uint64_t k_thread_heap_bytes = 2 * 4 * 1024 * 1024 * sizeof(long);

// Bytes this process could still take, by three bounds: what the machine counts available (MemAvailable, which
// leaves out swap), which everything else that runs shares, and what the process's own address-space and data limits
// leave above what it holds of each. Without anything to read, a bound is the most a 64-bit count holds.
struct MemoryAvailable {
    std::uint64_t machine = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t address = std::numeric_limits<std::uint64_t>::max();  // RLIMIT_AS above VmSize
    std::uint64_t data = std::numeric_limits<std::uint64_t>::max();     // RLIMIT_DATA above VmData
    // Thread heaps the allocator holds from threads that have ended, which the next threads to allocate take over
    // without reserving more; at least those beyond one for each other running thread.
    std::uint64_t idle_thread_heaps = 0;
};
MemoryAvailable memory_available();

// The bytes of a "Key:   123 kB" line of /proc/self/status (VmData, VmHWM, ...); none without that line.
std::optional<std::uint64_t> process_status_bytes(std::string_view key);

}  // namespace galvony
