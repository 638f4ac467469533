#pragma once

// Writes a selection of a saved clip to a new MP4: the frames re-encoded with the recorder's H.264
// encoder, the who's-talking overlay drawn in, the sound mixed into one AAC track or kept one track per
// source. The file appears under its name only once it is complete.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "galvony/editor/audio.h"
#include "galvony/editor/media.h"
#include "galvony/editor/overlay.h"
#include "galvony/platform/error.h"

namespace galvony::editor {

// What a finished export holds.
struct ExportSummary {
    std::size_t video_frames = 0;
    std::size_t sound_streams = 0;
    std::uint64_t damaged = 0;        // damaged or missing video packets and frames of the clip, skipped
    std::uint64_t sound_damaged = 0;  // damaged sound packets, heard as silence
    Duration length{};
};

struct ExportOptions {
    std::vector<float> track_gains;  // per decoded track; a track without an entry plays at 1.0
    std::optional<std::vector<OverlayItem>> overlay;
    Duration start{};
    Duration end{};
    bool separate_tracks = false;
    ExportSummary* summary = nullptr;  // filled when the export succeeds
    // The clip's sound as the editor holds it: read where it lies, waited for while the editor still decodes it,
    // decoded again only when the editor's decoding came to nothing. None: the export decodes the sound itself.
    std::shared_ptr<const DecodedAudio> held_sound;
};

// Why an export ended without a file. A cancelled export is recognised by `cancelled`, never by its text.
struct ExportError {
    ErrorReport report;
    bool cancelled = false;
};

// "export cancelled"
ExportError export_cancelled();

using ExportResult = Expected<void, ExportError>;

// Hears the fraction done and answers true to go on, false to cancel.
using ExportProgress = std::function<bool(double fraction)>;

// The export dialog's sink: whole percent (truncated), posted only when it changed, never 0 %; answers
// false once the cancel flag is set.
ExportProgress export_dialog_progress(std::function<void(std::uint32_t percent)> post,
                                      std::shared_ptr<const std::atomic<bool>> cancel);

// Reports nothing and never cancels (the automatic upload).
ExportProgress export_silent_progress();

// One output sound stream: decoded track indexes and their gains.
struct ExportAudioStream {
    std::vector<std::pair<std::size_t, float>> sources;
};

// No tracks: no stream. Separate: one stream per track. Mixed: one stream of all tracks.
std::vector<ExportAudioStream> export_audio_plan(std::size_t track_count, std::span<const float> gains,
                                                 bool separate_tracks);

// `frames` stereo frames of the stream from source frame `first`, as 16-bit samples: the gain-weighted sum
// of the tracks, clamped to -1..1; a track that has ended contributes silence.
void export_mix(const ExportAudioStream& stream, std::span<const PcmTrack> tracks, std::uint64_t first,
                std::uint64_t frames, std::span<std::int16_t> out);

// The video bitrate of an export: the clip's, kept within 4 to 80 Mbit/s.
std::uint32_t export_bitrate(std::uint32_t clip_bitrate);

// Appends the sound-track layout box naming each track's kind.
Result<void> write_export_layout_box(const std::filesystem::path& output, std::span<const PcmTrack> tracks);

// Below-normal priority for the calling thread; returns the previous one. Restoring is best effort: an
// unprivileged thread may not raise its priority again.
int lower_thread_priority();
void restore_thread_priority(int previous);

// One run of the pipeline on already decoded sound. The output is written under a hidden name beside it
// and renamed into place only when complete, never over an existing file: a name already taken is refused
// before anything is encoded, one taken meanwhile when the file is complete.
ExportResult export_run(const std::filesystem::path& clip, const std::filesystem::path& output,
                        const ExportOptions& options, std::span<const PcmTrack> tracks, const ExportProgress& progress);

// The whole export: "empty selection" unless end > start; the sound decoded unless the editor holds it, one run at
// below-normal priority.
ExportResult export_selection(const std::filesystem::path& clip, const std::filesystem::path& output,
                              const ExportOptions& options, const ExportProgress& progress);

}  // namespace galvony::editor
