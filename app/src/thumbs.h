#pragma once

#include <filesystem>
#include <optional>

namespace galvony {

// The cached thumbnail of a clip: "<clip folder>/.thumbs/<clip file name>.thumb"; none when the
// path has no file name or no folder.
std::optional<std::filesystem::path> thumb_path(const std::filesystem::path& clip);

}  // namespace galvony
