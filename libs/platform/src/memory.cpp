#include "galvony/platform/memory.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace galvony {

namespace {

// The number of a "Key:   123" line of a /proc file.
std::optional<std::uint64_t> proc_number(const char* file, std::string_view key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
            try {
                return std::stoull(line.substr(key.size() + 1));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// A "Key:   123 kB" line of a /proc file, in bytes.
std::optional<std::uint64_t> proc_kib(const char* file, std::string_view key) {
    const auto kib = proc_number(file, key);
    return kib ? std::optional<std::uint64_t>(*kib * 1024) : std::nullopt;
}

// glibc gives a thread that allocates a heap of its own and keeps it when the thread ends, for the next thread
// to take over. Its report lists every heap; each running thread but the first may hold one.
std::uint64_t idle_heaps() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* report = ::open_memstream(&text, &size);
    if (!report) {
        return 0;
    }
    const bool told = ::malloc_info(0, report) == 0;
    std::fclose(report);
    const std::string_view heaps_told(text, told ? size : 0);
    std::uint64_t heaps = 0;
    for (std::size_t at = heaps_told.find("<heap nr="); at != std::string_view::npos;
         at = heaps_told.find("<heap nr=", at + 1)) {
        ++heaps;
    }
    std::free(text);
    const std::uint64_t threads = proc_number("/proc/self/status", "Threads").value_or(1);
    // The first heap is the process's own, not a thread's.
    return heaps > threads ? heaps - threads : 0;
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
    available.idle_thread_heaps = idle_heaps();
    return available;
}

}  // namespace galvony
