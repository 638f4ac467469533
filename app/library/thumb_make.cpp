/*
 * Gets a clip's still picture and length from the cache or, failing that, by opening, measuring,
 * configuring, seeking and reading it in that order; the first step to fail ends the work with its
 * error.
 */
#include "thumb_make.h"

#include <array>
#include <variant>

#include "galvony/editor/media.h"

namespace galvony {

Result<Thumbnail> thumb_make(const std::filesystem::path& clip, const std::function<bool()>& keep_going) {
    // Taken before the clip opens: whatever the decode reads is at most as new as this.
    const auto made_from = clip_stamp(clip);
    auto reader = editor::media_open_clip(clip, keep_going);
    if (!reader) return std::move(reader).error();
    auto info = editor::media_duration(clip, *reader);
    if (!info) return std::move(info).error();
    // A 1920x1080 clip gives 320x180. The output type, the pixel copy and the thumbnail must share
    // this size, since thumb_write refuses pixels that do not number width * height * 3.
    const ThumbSize size = thumb_size(info->width, info->height);

    const std::array<std::uint32_t, 1> video{reader->video_stream};
    if (auto selected = editor::media_select_streams(*reader, video); !selected) return std::move(selected).error();
    const auto output = editor::media_video_output_type(editor::VideoSubtype::rgb32, size.width, size.height);
    if (auto set = editor::media_set_video_output(*reader, output); !set) return std::move(set).error();
    // A 4 s clip is sought to 1.2 s.
    const auto at = std::chrono::duration_cast<editor::Duration>(
        std::chrono::duration<double>(0.3 * std::chrono::duration<double>(info->duration).count()));
    if (auto sought = editor::media_seek(*reader, at); !sought) return std::move(sought).error();

    auto read = editor::media_read_sample(*reader, editor::k_first_video_stream);
    if (!read) return std::move(read).error();
    // A read may succeed yet hold no sample; that is an error too, and nothing is cached.
    auto* sample = std::get_if<editor::MediaSample>(&*read);
    if (!sample) return ErrorReport("no video frames");
    auto pixels = editor::frame_to_cpu(*sample, size.width, size.height);
    if (!pixels) return std::move(pixels).error();

    Thumbnail thumbnail{std::move(*pixels), info->duration, size.width, size.height};
    // Without a stamp the write is skipped, because thumb_write would then not check for a changed
    // clip.
    if (made_from) static_cast<void>(thumb_write(clip, thumbnail, *made_from));
    return thumbnail;
}

Result<Thumbnail> thumb_load_or_make(const std::filesystem::path& clip, const std::function<bool()>& keep_going) {
    // A missing, outdated or malformed cache file all come back empty and lead to a decode; a hit
    // never asks `keep_going`.
    if (auto cached = thumb_load(clip)) return std::move(*cached);
    return thumb_make(clip, keep_going);
}

}  // namespace galvony
