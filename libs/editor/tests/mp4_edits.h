#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace galvony::editor::testing {

// The media time of the first edit of each sound track in file order, read from the file's boxes; -1 for a
// sound track without an edit list.
std::vector<std::int64_t> sound_edit_starts(const std::filesystem::path& file);

}  // namespace galvony::editor::testing
