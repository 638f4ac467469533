#include "galvony/platform/memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace galvony {

namespace {

// A "Key:   123 kB" line of a /proc file, in bytes.
std::optional<std::uint64_t> proc_kib(const char* file, std::string_view key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
            try {
                return std::stoull(line.substr(key.size() + 1)) * 1024;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// What a resource limit leaves above what the process holds of it.
std::optional<std::uint64_t> limit_left(int resource, std::string_view held_key) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    const std::uint64_t held = process_status_bytes(held_key).value_or(0);
    return limit.rlim_cur > held ? limit.rlim_cur - held : 0;
}

}  // namespace

std::optional<std::uint64_t> process_status_bytes(std::string_view key) { return proc_kib("/proc/self/status", key); }

MemoryAvailable memory_available() {
    MemoryAvailable available;
    if (const auto machine = proc_kib("/proc/meminfo", "MemAvailable")) {
        available.machine = *machine;
    }
    available.address = limit_left(RLIMIT_AS, "VmSize").value_or(available.address);
    available.data = limit_left(RLIMIT_DATA, "VmData").value_or(available.data);
    return available;
}

}  // namespace galvony
