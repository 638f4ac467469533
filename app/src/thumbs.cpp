/*
 * Builds a clip's thumbnail path; "/v/a.mp4" gives "/v/.thumbs/a.mp4.thumb", so "a.mkv" beside it
 * gets another.
 */
#include "thumbs.h"

namespace galvony {

std::optional<std::filesystem::path> thumb_path(const std::filesystem::path& clip) {
    if (!clip.has_filename() || !clip.has_parent_path()) {
        return std::nullopt;
    }
    return clip.parent_path() / ".thumbs" / (clip.filename().string() + ".thumb");
}

}  // namespace galvony
