// Runs the editor's export on a clip from outside the program and prints one summary line:
//   galvony-export --from S --to S [--separate] [--mute N]... [--volume N=V]... IN OUT
// Seconds may have fractions; sound tracks are counted from 1 in the editor's track order.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "galvony/core/av_error.h"
#include "galvony/editor/export.h"
#include "galvony/editor/media.h"
#include "galvony/platform/one_line.h"

namespace {

using namespace galvony;
using namespace galvony::editor;

// The command line after parse: track numbers are already zero-based here, and -1 in from or to
// means the flag was not given, which works because parse_number refuses negative input.
struct Options {
    double from = -1;
    double to = -1;
    bool separate = false;
    std::set<std::size_t> muted;
    std::map<std::size_t, float> volumes;
    std::string in;
    std::string out;
};

void usage() {
    std::fputs("usage: galvony-export --from S --to S [--separate] [--mute N]... [--volume N=V]... IN OUT\n", stderr);
}

// Takes the whole text or nothing: "1.5" gives 1.5, while "1.5s", "-1", "inf" and "nan" give
// nullopt. Empty text needs its own test, since strtod then stops at the terminator just as it
// does after a full number.
std::optional<double> parse_number(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// Turns a track counted from 1 into an index: "1" gives 0 and "64" gives 63, while "0", "65" and
// "2.5" are refused. The range test comes before the cast, so the subtraction cannot wrap below
// zero.
std::optional<std::size_t> parse_track(const std::string& text) {
    const auto value = parse_number(text);
    if (!value || *value < 1 || *value > 64 || *value != std::floor(*value)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(*value) - 1;
}

// Flags and paths may come in any order; the first path is the input and the second the output.
// When a flag is repeated, the last value wins, except that mutes add up.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--separate") {
            options.separate = true;
            continue;
        }
        if (flag.rfind("--", 0) != 0) {
            paths.push_back(flag);
            continue;
        }
        // Past this point a flag must have a value, so an unknown flag at the very end is refused
        // here too.
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (flag == "--from" || flag == "--to") {
            const auto seconds = parse_number(value);
            if (!seconds) {
                return std::nullopt;
            }
            (flag == "--from" ? options.from : options.to) = *seconds;
        } else if (flag == "--mute") {
            const auto track = parse_track(value);
            if (!track) {
                return std::nullopt;
            }
            options.muted.insert(*track);
        } else if (flag == "--volume") {
            const auto equals = value.find('=');
            // "2=0.5" gives index 1 and volume 0.5. Without an equals sign substr returns the
            // whole text, and the missing volume then refuses the argument.
            const auto track = parse_track(value.substr(0, equals));
            const auto volume = equals == std::string::npos ? std::nullopt : parse_number(value.substr(equals + 1));
            if (!track || !volume) {
                return std::nullopt;
            }
            options.volumes[*track] = static_cast<float>(*volume);
        } else {
            return std::nullopt;
        }
    }
    if (paths.size() != 2 || options.from < 0 || options.to < 0) {
        return std::nullopt;
    }
    options.in = paths[0];
    options.out = paths[1];
    return options;
}

// Fractions finer than one tick of Duration are cut off, not rounded.
Duration seconds(double value) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value)); }

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        usage();
        return 2;
    }
    galvony::core::av_log_setup();
    // Read before the export because the number of tracks sizes the gains; the fps in the printed
    // line also comes from here, so it is the input's.
    auto info = clip_duration(options->in);
    if (!info) {
        std::fprintf(stderr, "galvony-export: %s\n", info.error().text().c_str());
        return 1;
    }
    // The gains the editor's track rows give: 0 for a muted track, else its volume.
    ExportOptions export_options;
    export_options.track_gains.assign(info->track_kinds.size(), 1.0f);
    for (const auto& [track, volume] : options->volumes) {
        // A track number the clip does not have is ignored, not reported.
        if (track < export_options.track_gains.size()) {
            export_options.track_gains[track] = volume;
        }
    }
    // Runs after the volumes so that a mute wins: "--mute 1 --volume 1=2" leaves gain 0 for index
    // 0.
    for (const std::size_t track : options->muted) {
        if (track < export_options.track_gains.size()) {
            export_options.track_gains[track] = 0.0f;
        }
    }
    export_options.start = seconds(options->from);
    export_options.end = seconds(options->to);
    export_options.separate_tracks = options->separate;
    ExportSummary summary;
    // The options hold only a pointer, so summary must stay alive until export_selection returns;
    // the line below prints from it.
    export_options.summary = &summary;

    // Times the export alone, without the earlier look at the clip.
    const auto started = std::chrono::steady_clock::now();
    const auto result = export_selection(options->in, options->out, export_options, export_silent_progress());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!result) {
        std::fprintf(stderr, "galvony-export: %s\n", result.error().report.text().c_str());
        return 1;
    }
    std::printf(
        "exported=%s length=%.3fs fps=%.3f frames=%zu sound_streams=%zu damaged=%llu sound_damaged=%llu "
        "seconds=%.2f\n",
        shown_path(options->out).c_str(), std::chrono::duration<double>(summary.length).count(), info->fps,
        summary.video_frames, summary.sound_streams, static_cast<unsigned long long>(summary.damaged),
        static_cast<unsigned long long>(summary.sound_damaged), took);
    return 0;
}
