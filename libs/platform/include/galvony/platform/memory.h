#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace galvony {

// Bytes this process could still take: the least of what the machine counts available (MemAvailable, which
// leaves out swap) and what the process's address-space and data limits leave above what it holds. Without
// any of these to read, the most a 64-bit count holds.
std::uint64_t memory_available();

// The bytes of a "Key:   123 kB" line of /proc/self/status (VmData, VmHWM, ...); none without that line.
std::optional<std::uint64_t> process_status_bytes(std::string_view key);

}  // namespace galvony
