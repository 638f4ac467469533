// The engine's top-level box reader on any file, with both rule sets its callers use. A box it
// hands out must lie inside the file, and a payload it reads must have the size it was asked for.

#include "galvony/core/mp4_read.h"

#include "fuzz_support.h"

int fuzz_mp4_read(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    static FuzzFile file;
    file.write(fuzz_text(data, size));
    const core::Mp4File mp4(file.path());
    for (bool strict : {true, false}) {
        const core::Mp4ReadRules rules{.strict = strict, .max_payload = 1 << 20, .too_large = "MP4 box too large"};
        std::uint64_t boxes = 0;
        auto last = core::mp4_find_top_level(mp4, rules, [&](const core::Mp4Box& box) -> Result<bool> {
            FUZZ_CHECK(box.header_size == 8 || box.header_size == 16);
            FUZZ_CHECK(box.size >= box.header_size);
            FUZZ_CHECK(box.offset <= size && box.size <= size - box.offset);
            ++boxes;
            return box.is("mdat");
        });
        if (last) {
            auto payload = core::mp4_read_payload(mp4, last->payload_offset(), last->payload_size(), rules);
            FUZZ_CHECK(!payload || payload->size() == last->payload_size());
        }
        FUZZ_CHECK(boxes <= size / 8 + 1);
        (void)core::mp4_read_uuid_box(file.path(), core::k_layout_user_type, rules);
    }
    return 0;
}
