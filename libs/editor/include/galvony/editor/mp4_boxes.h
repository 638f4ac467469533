#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "galvony/core/mux.h"
#include "galvony/editor/media.h"
#include "galvony/platform/error.h"

namespace galvony::editor {

using BoxUserType = core::UserType;

// The box naming a clip's sound tracks.
inline constexpr BoxUserType k_layout_box_type = core::k_layout_user_type;

// The payload (after the user type) of the first top-level uuid box of that user type; none when the
// file cannot be read, the box is absent or a box header is corrupt, and when `keep_going`, asked every few
// thousand boxes, says stop.
std::optional<std::string> mp4_find_uuid_box(const std::filesystem::path& path, const BoxUserType& user_type,
                                             const std::function<bool()>& keep_going = {});

struct Mp4Track {
    std::uint32_t sample_count = 0;
    bool is_sound = false;

    bool operator==(const Mp4Track&) const = default;
};

// The sound and video tracks of the file in file order, with their sample counts. `keep_going`, when given, is
// asked before each track and every few thousand boxes; its false ends the walk with "box walk stopped".
Result<std::vector<Mp4Track>> mp4_track_sample_counts(const std::filesystem::path& path,
                                                      const std::function<bool()>& keep_going = {});

// The track names of the layout box, found textually; none without a readable box, or once `keep_going` says
// stop.
std::optional<std::vector<std::string>> read_layout_box(const std::filesystem::path& path,
                                                        const std::function<bool()>& keep_going = {});
std::optional<std::vector<std::string>> layout_track_names(std::string_view payload);

// The kinded sound streams in editor order. `audio_streams` in stream order, which libavformat keeps in
// file order, so the n-th stream is the n-th sound track; `tracks` none when the box walk failed; `names`
// none without a layout box.
std::vector<AudioEntry> classify_audio_streams(const std::vector<std::uint32_t>& audio_streams,
                                               const std::optional<std::vector<Mp4Track>>& tracks,
                                               const std::optional<std::vector<std::string>>& names);

}  // namespace galvony::editor
