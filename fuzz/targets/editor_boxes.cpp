// The editor's box walk (tracks and their sample counts) and its layout box on any file, and the
// layout's track names on any payload. Whatever they find, classifying the sound streams from it
// must only ever name streams that exist.

#include <algorithm>

#include "fuzz_support.h"
#include "galvony/editor/mp4_boxes.h"

int fuzz_editor_boxes(const std::uint8_t* data, std::size_t size) {
    using namespace galvony::editor;
    static FuzzFile file;
    file.write(fuzz_text(data, size));

    auto tracks = mp4_track_sample_counts(file.path());
    auto names = read_layout_box(file.path());
    (void)mp4_find_uuid_box(file.path(), k_layout_box_type);
    (void)layout_track_names(fuzz_text(data, size));

    std::optional<std::vector<Mp4Track>> found;
    if (tracks) {
        found = *tracks;
    }
    std::size_t sound = found ? static_cast<std::size_t>(std::count_if(found->begin(), found->end(),
                                                                       [](const Mp4Track& t) { return t.is_sound; }))
                              : 0;
    for (std::size_t streams : {std::size_t{0}, std::size_t{1}, sound, sound + 1}) {
        std::vector<std::uint32_t> ids(std::min<std::size_t>(streams, 64));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ids[i] = static_cast<std::uint32_t>(i * 2 + 1);
        }
        const auto entries = classify_audio_streams(ids, found, names);
        FUZZ_CHECK(entries.size() <= ids.size());
        for (const auto& entry : entries) {
            FUZZ_CHECK(std::find(ids.begin(), ids.end(), entry.stream) != ids.end());
        }
    }
    return 0;
}
