#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace galvony::core {

// Maps in every whole page of a new buffer in one call. Left to fault in one by one on first use, the
// pages of a picture cost tens of milliseconds, stretched many times over on a busy machine, while the
// video thread holds the frame slot and frames go by uncaptured. Older kernels (before 5.14) refuse the
// advice and the pages fault in as before.
inline void prefault_pages(void* address, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + size) & ~(page - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
}

}  // namespace galvony::core
