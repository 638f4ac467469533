// Exports a clip's selection as the editor does, its sound decoded beforehand, in a process of its own, and says how
// far the export raised the process's address space; given MORE, within an address-space limit of that many bytes
// above what the process holds as the export begins:
//   galvony-export-peak CLIP OUT FROM TO [MORE]
// prints the growth in bytes, then "ran" or the export's error.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "galvony/core/av_error.h"
#include "galvony/editor/audio.h"
#include "galvony/editor/export.h"
#include "galvony/platform/memory.h"

namespace {

galvony::editor::Duration seconds(const char* text) {
    return std::chrono::duration_cast<galvony::editor::Duration>(
        std::chrono::duration<double>(std::strtod(text, nullptr)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fputs("usage: galvony-export-peak CLIP OUT FROM TO [MORE]\n", stderr);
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
    const std::uint64_t before = galvony::process_status_bytes("VmSize").value_or(0);
    if (argc == 6) {
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = before + std::strtoull(argv[5], nullptr, 10);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            std::fputs("galvony-export-peak: cannot set the address-space limit\n", stderr);
            return 1;
        }
    }
    const auto result =
        galvony::editor::export_run(argv[1], argv[2], options, *tracks, galvony::editor::export_silent_progress());
    const std::uint64_t peak = galvony::process_status_bytes("VmPeak").value_or(0);
    std::printf("%llu %s\n", static_cast<unsigned long long>(peak > before ? peak - before : 0),
                result ? "ran" : result.error().report.text().c_str());
    return 0;
}
