#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace galvony {

// Bytes this process could still take, by three bounds: what the machine counts available (MemAvailable, which
// leaves out swap), which everything else that runs shares, and what the process's own address-space and data limits
// leave above what it holds of each. Without anything to read, a bound is the most a 64-bit count holds.
struct MemoryAvailable {
    std::uint64_t machine = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t address = std::numeric_limits<std::uint64_t>::max();  // RLIMIT_AS above VmSize
    std::uint64_t data = std::numeric_limits<std::uint64_t>::max();     // RLIMIT_DATA above VmData
};
MemoryAvailable memory_available();

// The bytes of a "Key:   123 kB" line of /proc/self/status (VmData, VmHWM, ...); none without that line.
std::optional<std::uint64_t> process_status_bytes(std::string_view key);

}  // namespace galvony
