#include "galvony/platform/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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

// glibc gives each thread that allocates a heap (an arena) of its own, and keeps it when the thread ends, for the
// next thread to take over. Its report tells what each heap holds, not who holds it; but a thread's first allocation
// puts its cache of freed chunks (656 bytes on 64 bits) in its heap, in use until the thread ends, beside the heap's
// own header (2256 bytes). A heap with less than both in use is one no running thread holds. One that an ended thread
// left something in counts as held: its room goes uncounted, which makes a check only stricter.
constexpr std::uint64_t k_idle_heap_in_use = 2560;

// The number of the `size` attribute of the first element that starts with `element` in one heap's part of the
// report; none when the element or its number is missing or malformed.
std::optional<std::uint64_t> reported_size(std::string_view heap, std::string_view element) {
    const std::size_t at = heap.find(element);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view tag = heap.substr(at, heap.find('>', at) - at);
    constexpr std::string_view k_size = " size=\"";
    const std::size_t size = tag.find(k_size);
    if (size == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view digits = tag.substr(size + k_size.size());
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end == digits.data() || end == digits.data() + digits.size() || *end != '"') {
        return std::nullopt;
    }
    return value;
}

// The heap one part of the report describes, when no running thread holds it.
std::optional<IdleHeap> idle_heap(std::string_view heap) {
    const auto fast = reported_size(heap, "<total type=\"fast\"");
    const auto rest = reported_size(heap, "<total type=\"rest\"");
    const auto current = reported_size(heap, "<system type=\"current\"");
    const auto top = reported_size(heap, "<aspace type=\"total\"");  // what the newest part of it spans
    if (!fast || !rest || !current || !top || *fast > *current || *rest > *current - *fast || *top > *current ||
        *top > k_thread_heap_bytes) {
        return std::nullopt;
    }
    const std::uint64_t free = *fast + *rest;
    if (*current - free >= k_idle_heap_in_use) {
        return std::nullopt;
    }
    return IdleHeap{.free = free, .room = free + (k_thread_heap_bytes - *top)};
}

// The idle heaps, and how many others there are beside the process's own.
std::pair<std::vector<IdleHeap>, std::uint64_t> thread_heaps() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* report = ::open_memstream(&text, &size);
    if (!report) {
        return {};
    }
    const bool told = ::malloc_info(0, report) == 0;
    std::fclose(report);
    std::pair<std::vector<IdleHeap>, std::uint64_t> heaps;
    if (told) {
        const std::string_view whole(text, size);
        heaps.first = idle_heaps_in(whole);
        std::uint64_t all = 0;
        for (std::size_t at = whole.find("<heap nr=\""); at != std::string_view::npos;
             at = whole.find("<heap nr=\"", at + 1)) {
            ++all;
        }
        heaps.second = all > heaps.first.size() ? all - heaps.first.size() - 1 : 0;
    }
    std::free(text);
    return heaps;
}

// One line of a maps listing: where the mapping lies, whether it may be read and written or not touched at all, and
// whether it maps a file.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string access;  // "rw-p", "---p", ...
    bool anonymous = false;
};
std::optional<Mapping> mapping_of(std::string_view line) {
    Mapping mapping;
    const auto number = [&line](std::uint64_t& value, int base) {
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value, base);
        if (error != std::errc() || end == line.data()) {
            return false;
        }
        line.remove_prefix(static_cast<std::size_t>(end - line.data()));
        return true;
    };
    const auto skip = [&line](char separator) {
        if (line.empty() || line.front() != separator) {
            return false;
        }
        line.remove_prefix(1);
        return true;
    };
    std::uint64_t offset = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (!number(mapping.start, 16) || !skip('-') || !number(mapping.end, 16) || !skip(' ') || line.size() < 5 ||
        mapping.end < mapping.start) {
        return std::nullopt;
    }
    mapping.access = line.substr(0, 4);
    line.remove_prefix(4);
    if (!skip(' ') || !number(offset, 16) || !skip(' ') || !number(device, 16) || !skip(':') || !number(device, 16) ||
        !skip(' ') || !number(inode, 10)) {
        return std::nullopt;
    }
    mapping.anonymous = inode == 0 && line.find_first_not_of(' ') == std::string_view::npos;
    return mapping;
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

// What one of the threads that take heaps ahead shares with the others.
struct HeapTakers {
    std::mutex mutex;  // guards waiting
    std::condition_variable all_hold;
    std::uint64_t waiting = 0;
};

void* take_a_heap(void* shared) {
    // A thread's first allocation takes its heap; kept from being left out as an allocation nobody uses.
    static void* volatile held;
    held = std::malloc(64);
    std::free(held);
    // Each holds its heap until all hold theirs, so no two take the same.
    auto& takers = *static_cast<HeapTakers*>(shared);
    std::unique_lock lock(takers.mutex);
    --takers.waiting;
    takers.all_hold.notify_all();
    takers.all_hold.wait(lock, [&] { return takers.waiting == 0; });
    return nullptr;
}

}  // namespace

bool take_thread_heaps_ahead(std::uint64_t count) {
    // Small stacks of their own: these threads only allocate, and leave no stack a new thread would take over.
    constexpr std::size_t k_stack_bytes = 64 << 10;
    constexpr std::uint64_t k_most = 1024;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setstacksize(&attributes, k_stack_bytes);
    HeapTakers takers;
    takers.waiting = std::min(count, k_most);
    std::vector<pthread_t> threads;
    bool started = true;
    for (std::uint64_t k = 0; k < std::min(count, k_most); ++k) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, &take_a_heap, &takers) != 0) {
            // The ones started hold their heaps until these are counted off.
            std::lock_guard lock(takers.mutex);
            takers.waiting -= std::min(count, k_most) - k;
            takers.all_hold.notify_all();
            started = false;
            break;
        }
        threads.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    for (pthread_t thread : threads) {
        pthread_join(thread, nullptr);
    }
    return started;
}

std::vector<IdleHeap> idle_heaps_in(std::string_view report) {
    constexpr std::string_view k_start = "<heap nr=\"";
    constexpr std::string_view k_end = "</heap>";
    std::vector<IdleHeap> heaps;
    // The first heap is the process's own, which the first thread holds.
    bool first = true;
    for (std::size_t at = report.find(k_start); at != std::string_view::npos; at = report.find(k_start, at)) {
        const std::size_t end = report.find(k_end, at);
        if (end == std::string_view::npos) {
            break;
        }
        // A heap's part ends where the next one starts, should its end be missing.
        const std::size_t next = report.find(k_start, at + k_start.size());
        const std::size_t until = std::min(end, next);
        if (!first) {
            if (const auto heap = idle_heap(report.substr(at, until - at))) {
                heaps.push_back(*heap);
            }
        }
        first = false;
        at = until;
    }
    std::sort(heaps.begin(), heaps.end(), [](const IdleHeap& a, const IdleHeap& b) { return a.room < b.room; });
    return heaps;
}

std::uint64_t thread_stack_bytes() {
    constexpr std::uint64_t k_usual = 8 << 20;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) != 0) {
        return k_usual;
    }
    std::size_t size = 0;
    const bool read = pthread_attr_getstacksize(&attributes, &size) == 0 && size > 0;
    pthread_attr_destroy(&attributes);
    return read ? size : k_usual;
}

std::uint64_t kept_stack_bytes_in(std::istream& maps, std::uint64_t stack_bytes, std::uint64_t threads) {
    std::uint64_t stacks = 0;
    std::optional<Mapping> guard;  // the line before, when it may be a stack's guard page
    for (std::string line; std::getline(maps, line);) {
        const auto mapping = mapping_of(line);
        if (mapping && mapping->anonymous && mapping->access == "rw-p" && guard && guard->end == mapping->start &&
            mapping->end - mapping->start == stack_bytes) {
            ++stacks;
        }
        guard = mapping && mapping->anonymous && mapping->access == "---p" ? mapping : std::nullopt;
    }
    const std::uint64_t running = threads > 0 ? threads - 1 : 0;
    return stacks > running ? (stacks - running) * stack_bytes : 0;
}

std::optional<std::uint64_t> process_status_bytes(std::string_view key) { return proc_kib("/proc/self/status", key); }

MemoryAvailable memory_available() {
    MemoryAvailable available;
    if (const auto machine = proc_kib("/proc/meminfo", "MemAvailable")) {
        available.machine = *machine;
    }
    available.address = limit_left(RLIMIT_AS, "VmSize").value_or(available.address);
    available.data = limit_left(RLIMIT_DATA, "VmData").value_or(available.data);
    std::tie(available.idle_heaps, available.held_heaps) = thread_heaps();
    std::ifstream maps("/proc/self/maps");
    available.kept_stacks =
        kept_stack_bytes_in(maps, thread_stack_bytes(), proc_number("/proc/self/status", "Threads").value_or(0));
    return available;
}

}  // namespace galvony
