#pragma once

#include <filesystem>
#include <functional>

#include "galvony/platform/error.h"
#include "thumbs.h"

namespace galvony {

// Decodes the frame at 30 % of the clip, scaled by the reader to the thumbnail's size, and caches
// it, unless another file took the clip's name or the clip changed meanwhile. A cache that cannot be
// written costs nothing but the next decode. `keep_going`, when given, is asked
// while the clip opens, as media_open_clip asks it: its false ends the making with "opening stopped".
Result<Thumbnail> thumb_make(const std::filesystem::path& clip, const std::function<bool()>& keep_going = {});

// The library worker's source: the cache when it is current, else a new thumbnail.
Result<Thumbnail> thumb_load_or_make(const std::filesystem::path& clip, const std::function<bool()>& keep_going = {});

}  // namespace galvony
