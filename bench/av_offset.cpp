#include "av_offset.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "galvony/testing/process.h"

namespace galvony::bench {

using galvony::testing::run_process;

std::vector<std::pair<double, double>> frame_brightness(const std::filesystem::path& clip) {
    const auto shown = run_process({"ffmpeg", "-v", "info", "-nostats", "-i", clip.string(), "-map", "0:v", "-vf",
                                    "format=gray,showinfo", "-f", "null", "-"});
    std::vector<std::pair<double, double>> frames;
    for (std::size_t at = shown.err.find("pts_time:"); at != std::string::npos;
         at = shown.err.find("pts_time:", at + 1)) {
        const auto mean = shown.err.find("mean:[", at);
        if (mean == std::string::npos) {
            break;
        }
        frames.emplace_back(std::strtod(shown.err.c_str() + at + 9, nullptr),
                            std::strtod(shown.err.c_str() + mean + 6, nullptr));
    }
    return frames;
}

std::vector<std::int16_t> decode_track(const std::filesystem::path& clip, int track) {
    const auto pcm = run_process({"ffmpeg", "-v", "error", "-i", clip.string(), "-map", "0:a:" + std::to_string(track),
                                  "-ac", "1", "-f", "s16le", "-"});
    std::vector<std::int16_t> samples(pcm.out.size() / 2);
    std::memcpy(samples.data(), pcm.out.data(), samples.size() * 2);
    return samples;
}

FlashAndBeep find_flash_and_beep(const std::filesystem::path& clip, int track, double from_s) {
    FlashAndBeep found;
    auto frames = frame_brightness(clip);
    std::erase_if(frames, [&](const auto& frame) { return frame.first < from_s; });
    found.frames = frames.size();
    const auto flash = std::find_if(frames.begin(), frames.end(), [](const auto& frame) { return frame.second > 200; });
    if (flash != frames.end()) {
        found.flash_s = flash->first;
        found.flash_first = flash == frames.begin();
    }
    const auto sound = decode_track(clip, track);
    const auto first =
        sound.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(sound.size()),
                                                 static_cast<std::ptrdiff_t>(std::max(0.0, from_s) * 48000));
    const auto loud = std::find_if(first, sound.end(), [](std::int16_t sample) { return std::abs(sample) > 3000; });
    if (loud != sound.end()) {
        found.beep_s = static_cast<double>(loud - sound.begin()) / 48000.0;
    }
    return found;
}

}  // namespace galvony::bench
