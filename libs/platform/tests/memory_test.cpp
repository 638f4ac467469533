// What a process that worked before has mapped for the next threads: the allocator's idle heaps, read from glibc's
// own report, and the thread stacks it keeps.
#include "galvony/platform/memory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace galvony {
namespace {

// One heap of a malloc_info report, as glibc 2.36 writes it.
std::string heap(int nr, std::uint64_t rest, std::uint64_t current, std::uint64_t top = 135168,
                 const std::string& fast = "0") {
    return "<heap nr=\"" + std::to_string(nr) +
           "\">\n<sizes>\n  <size from=\"17\" to=\"32\" total=\"64\" count=\"2\"/>\n</sizes>\n"
           "<total type=\"fast\" count=\"0\" size=\"" +
           fast + "\"/>\n<total type=\"rest\" count=\"1\" size=\"" + std::to_string(rest) +
           "\"/>\n<system type=\"current\" size=\"" + std::to_string(current) + "\"/>\n<system type=\"max\" size=\"" +
           std::to_string(current) + "\"/>\n<aspace type=\"total\" size=\"" + std::to_string(top) +
           "\"/>\n<aspace type=\"mprotect\" size=\"" + std::to_string(top) +
           "\"/>\n<aspace type=\"subheaps\" size=\"1\"/>\n</heap>\n";
}

std::string report(const std::string& heaps) {
    return "<malloc version=\"1\">\n" + heaps +
           "<total type=\"fast\" count=\"0\" size=\"0\"/>\n<total type=\"rest\" count=\"1\" size=\"1000\"/>\n"
           "<system type=\"current\" size=\"2000\"/>\n</malloc>\n";
}

// The process's own heap comes first; of the others, one that holds only its header (2256 bytes in use) is idle,
// where a running thread's cache (656 bytes more) or what an ended thread left behind keeps one held. A heap the
// report does not describe whole, or describes with numbers that cannot be, counts as held.
TEST(IdleHeaps, OnlyHeapsWithNothingInUseButTheirHeader) {
    constexpr std::uint64_t k_current = 135168;
    const IdleHeap idle{.free = k_current - 2256, .room = k_current - 2256 + k_thread_heap_bytes - k_current};
    const std::string process_own = heap(0, 129824, k_current);
    struct Case {
        const char* what;
        std::string report;
        std::vector<IdleHeap> idle;
    } cases[] = {
        {"the process's own heap alone", report(heap(0, k_current - 2256, k_current)), {}},
        {"idle, held by a thread, left something in",
         report(process_own + heap(1, k_current - 2256, k_current) + heap(2, k_current - 2912, k_current) +
                heap(3, k_current - 7264, k_current)),
         {idle}},
        {"least room first",
         report(process_own + heap(1, 8 << 20, (8 << 20) + 2256, (8 << 20) + 2256) +
                heap(2, k_current - 2256, k_current)),
         {{.free = 8 << 20, .room = (8 << 20) + k_thread_heap_bytes - (8 << 20) - 2256}, idle}},
        {"cut short in its last heap",
         report(process_own + heap(1, k_current - 2256, k_current)).substr(0, process_own.size() + 200),
         {}},
        {"a heap's end missing: the next one still read",
         report(process_own + heap(1, k_current - 2256, k_current).substr(0, 150) +
                heap(2, k_current - 2256, k_current)),
         {idle}},
        {"a size that is not a number", report(process_own + heap(1, k_current - 2256, k_current, 135168, "x")), {}},
        {"a size past 64 bits",
         report(process_own + heap(1, k_current - 2256, k_current, 135168, "99999999999999999999")),
         {}},
        {"a size without its end", report(process_own + heap(1, k_current - 2256, k_current, 135168, "0/>")), {}},
        {"more free than it has", report(process_own + heap(1, 2 * k_current, k_current)), {}},
        {"larger than a heap", report(process_own + heap(1, k_current - 2256, k_current, 2 * k_thread_heap_bytes)), {}},
        {"no report", "", {}},
        {"not a report", std::string(1000, '<'), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(idle_heaps_in(c.report), c.idle) << c.what;
    }
}

// Stacks are found as glibc maps them: the stack just above a guard, both anonymous. Those beyond one for each
// running thread but the first are kept; a mapping of another size or access, or of a file, is no stack.
TEST(KeptStacks, StacksBeyondTheRunningThreadsOnes) {
    constexpr std::uint64_t k_stack = 8 << 20;
    const std::string guard_a = "7fe66f01b000-7fe66f01c000 ---p 00000000 00:00 0 \n";
    const std::string stack_a = "7fe66f01c000-7fe66f81c000 rw-p 00000000 00:00 0 \n";
    const std::string guard_b = "7fe66f81c000-7fe66f81d000 ---p 00000000 00:00 0 \n";
    const std::string stack_b = "7fe66f81d000-7fe67001d000 rw-p 00000000 00:00 0 \n";
    const std::string guard_c = "7fe67001d000-7fe67001e000 ---p 00000000 00:00 0 \n";
    const std::string stack_c = "7fe67001e000-7fe67081e000 rw-p 00000000 00:00 0 \n";
    struct Case {
        const char* what;
        std::string maps;
        std::uint64_t threads;
        std::uint64_t kept;
    } cases[] = {
        {"three stacks, three threads", guard_a + stack_a + guard_b + stack_b + guard_c + stack_c, 3, k_stack},
        {"three stacks, one thread", guard_a + stack_a + guard_b + stack_b + guard_c + stack_c, 1, 3 * k_stack},
        {"more threads than stacks", guard_a + stack_a, 5, 0},
        {"a stack without its guard", stack_a + guard_b + stack_b, 1, k_stack},
        {"a guard apart from it", guard_a + "7fe66f01d000-7fe66f81d000 rw-p 00000000 00:00 0 \n", 1, 0},
        {"another size", guard_a + "7fe66f01c000-7fe66f41c000 rw-p 00000000 00:00 0 \n", 1, 0},
        {"a file's mapping", guard_a + "7fe66f01c000-7fe66f81c000 rw-p 00000000 fe:00 247498   /usr/lib/x.so\n", 1, 0},
        {"not read and written", guard_a + "7fe66f01c000-7fe66f81c000 r--p 00000000 00:00 0 \n", 1, 0},
        {"lines that are not mappings", "garbage\n-\n7fe66f01b000-\n" + guard_a + stack_a + "zz-yy rw-p\n", 1, k_stack},
        {"nothing", "", 1, 0},
    };
    for (const Case& c : cases) {
        std::istringstream maps(c.maps);
        EXPECT_EQ(kept_stack_bytes_in(maps, k_stack, c.threads), c.kept) << c.what;
    }
}

// A thread that allocates holds its heap and its stack while it runs; once it has ended both are there for the next
// thread, as this process's own allocator and maps tell.
TEST(MemoryAvailable, WhatAnEndedThreadLeftIsThereForTheNext) {
    std::mutex mutex;
    std::condition_variable changed;
    bool allocated = false;
    bool end = false;
    std::thread worker([&] {
        // Through a volatile pointer: an allocation freed unused is left out by the compiler.
        void* volatile block = std::malloc(100000);
        std::free(block);
        std::unique_lock lock(mutex);
        allocated = true;
        changed.notify_all();
        changed.wait(lock, [&] { return end; });
    });
    MemoryAvailable running;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return allocated; });
        running = memory_available();
        end = true;
        changed.notify_all();
    }
    worker.join();
    const MemoryAvailable ended = memory_available();
    // glibc keeps 40 MB of stacks at most: this process has not kept as many.
    ASSERT_LE(running.kept_stacks, 3 * thread_stack_bytes());
    EXPECT_EQ(ended.idle_heaps.size(), running.idle_heaps.size() + 1);
    EXPECT_EQ(ended.kept_stacks, running.kept_stacks + thread_stack_bytes());
}

// A thread that ended leaving data in its heap, data another thread keeps: the allocator's report tells its heap from
// one a running thread holds no better than that, yet the next thread takes it over. Taking a heap ahead takes it
// over, and makes none; taking more than there are heaps makes new ones, idle afterwards.
TEST(MemoryAvailable, HeapsTakenAheadAreThoseTheNextThreadsTake) {
    void* kept = nullptr;
    std::thread([&kept] {
        kept = std::malloc(100000);
        std::memset(kept, 1, 100000);
    }).join();
    const MemoryAvailable left = memory_available();
    EXPECT_GE(left.held_heaps, 1u);
    const std::uint64_t before = process_status_bytes("VmSize").value_or(0);
    ASSERT_TRUE(take_thread_heaps_ahead(1));
    const std::uint64_t after = process_status_bytes("VmSize").value_or(0);
    EXPECT_LT(after, before + k_thread_heap_bytes / 2) << "a heap was made beside the one left";

    const std::uint64_t more = left.idle_heaps.size() + left.held_heaps + 2;
    ASSERT_TRUE(take_thread_heaps_ahead(more));
    EXPECT_GE(memory_available().idle_heaps.size(), more - left.held_heaps);
    std::free(kept);
}

}  // namespace
}  // namespace galvony
