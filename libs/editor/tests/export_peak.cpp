// Exports a clip's selection as the editor does, its sound decoded beforehand, and says how far the export raised the
// process's address space. As in the program, each export runs on a thread of its own beside threads that hold no
// heap of the allocator's. Given --limit MORE, the exports run within an address-space limit of that many bytes above
// what the process holds before the first; given --exports N, N exports run one after the other; given --beside K,
// K threads run between two exports, as the program's do beside them (decoding a clip's sound, a thumbnail, the
// overlay's avatars), each leaving what it made to the first thread, which keeps it:
//   galvony-export-peak CLIP OUT FROM TO [--limit MORE] [--exports N] [--beside K]
// prints a line for each export: the growth in bytes from before the first export to the highest so far, then "ran"
// or the export's error. The second export writes OUT with " 2" before its extension, and so on.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "galvony/core/av_error.h"
#include "galvony/editor/audio.h"
#include "galvony/editor/export.h"
#include "galvony/platform/memory.h"

namespace {

// The program's other threads (its window's, the sound server's, the recorder's): about twenty that wait, beside
// the few that allocate.
constexpr int k_waiting_threads = 24;

galvony::editor::Duration seconds(const char* text) {
    return std::chrono::duration_cast<galvony::editor::Duration>(
        std::chrono::duration<double>(std::strtod(text, nullptr)));
}

std::filesystem::path numbered(const std::filesystem::path& out, int k) {
    if (k == 1) {
        return out;
    }
    return out.parent_path() / (out.stem().string() + " " + std::to_string(k) + out.extension().string());
}

// Threads that wait until the end without allocating, so the allocator gives them no heap.
class WaitingThreads {
public:
    explicit WaitingThreads(int count) {
        for (int k = 0; k < count; ++k) {
            threads_.emplace_back([this] {
                std::unique_lock lock(mutex_);
                done_.wait(lock, [this] { return stop_; });
            });
        }
    }
    ~WaitingThreads() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        done_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

private:
    std::mutex mutex_;  // guards stop_
    std::condition_variable done_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Threads that each make something the first thread keeps, all at once, as the program's workers hand what they made
// to the window's thread and end. What they made stays in the allocator's heaps they leave.
void run_beside(int count, std::vector<std::unique_ptr<char[]>>& kept) {
    std::mutex mutex;  // guards made and kept
    std::condition_variable all_made;
    int made = 0;
    std::vector<std::thread> threads;
    for (int k = 0; k < count; ++k) {
        threads.emplace_back([&] {
            auto thing = std::make_unique<char[]>(64 << 10);
            std::fill_n(thing.get(), 64 << 10, 'x');
            std::unique_lock lock(mutex);
            kept.push_back(std::move(thing));
            ++made;
            all_made.notify_all();
            all_made.wait(lock, [&] { return made == count; });
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<unsigned long long> more;
    int exports = 1;
    int beside = 0;
    bool usable = argc >= 5;
    for (int i = 5; usable && i < argc; i += 2) {
        if (i + 1 >= argc) {
            usable = false;
        } else if (std::strcmp(argv[i], "--limit") == 0) {
            more = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--exports") == 0) {
            exports = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--beside") == 0) {
            beside = std::atoi(argv[i + 1]);
        } else {
            usable = false;
        }
    }
    if (!usable || exports < 1) {
        std::fputs("usage: galvony-export-peak CLIP OUT FROM TO [--limit MORE] [--exports N] [--beside K]\n", stderr);
        return 2;
    }
    galvony::core::av_log_setup();
    galvony::editor::ExportOptions options;
    options.start = seconds(argv[3]);
    options.end = seconds(argv[4]);

    const auto tracks = galvony::editor::clip_audio_decode(argv[1]);
    if (!tracks) {
        std::fprintf(stderr, "galvony-export-peak: %s\n", tracks.error().text().c_str());
        return 1;
    }
    const WaitingThreads waiting(k_waiting_threads);
    const std::uint64_t before = galvony::process_status_bytes("VmSize").value_or(0);
    if (more) {
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = before + *more;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            std::fputs("galvony-export-peak: cannot set the address-space limit\n", stderr);
            return 1;
        }
    }
    std::vector<std::unique_ptr<char[]>> kept;
    for (int k = 1; k <= exports; ++k) {
        if (k > 1) {
            run_beside(beside, kept);
        }
        std::string outcome;
        std::thread exporting([&] {
            const auto result = galvony::editor::export_run(argv[1], numbered(argv[2], k), options, *tracks,
                                                            galvony::editor::export_silent_progress());
            outcome = result ? "ran" : result.error().report.text();
        });
        exporting.join();
        const std::uint64_t peak = galvony::process_status_bytes("VmPeak").value_or(0);
        std::printf("%llu %s\n", static_cast<unsigned long long>(peak > before ? peak - before : 0), outcome.c_str());
    }
    return 0;
}
