#pragma once

#include <cstdint>

namespace galvony {

// Bytes this process could still take: the least of what the machine counts available (MemAvailable, which
// leaves out swap) and what the process's address-space and data limits leave above what it holds. Without
// any of these to read, the most a 64-bit count holds.
std::uint64_t memory_available();

}  // namespace galvony
