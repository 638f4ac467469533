// Clip file names made from window titles, which any program chooses. The name must be one path
// component and never hidden, and it must read back to the time it was saved at, unless the title
// itself holds a time stamp: the first stamp in a name is the one that counts.

#include "files.h"
#include "fuzz_support.h"

int fuzz_clip_name(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    const LocalDateTime time{2026, 12, 31, 23, 59, 7};
    const std::string_view title = fuzz_text(data, size);
    for (const auto& given : {std::optional<std::string_view>(title), std::optional<std::string_view>()}) {
        const std::string name = clip_file_name(given, time);
        FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);
        FUZZ_CHECK(!name.empty() && name.front() != '.');
        FUZZ_CHECK(name.ends_with(".mp4"));
        const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
        const auto parsed = parse_clip_file_name(stem);
        FUZZ_CHECK(parsed.has_value());
        if (!parse_clip_file_name(stem.substr(0, stem.size() - 19))) {
            FUZZ_CHECK(parsed->time == time);
            FUZZ_CHECK(!parsed->has_trailing_text);
            FUZZ_CHECK(!parsed->label || stem.starts_with(*parsed->label));
        }
    }
    (void)parse_clip_file_name(title);
    (void)clip_title_clean(title);
    return 0;
}
