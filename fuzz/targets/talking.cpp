// The who-was-talking box read from a clip: the input once as a whole file and once as the payload
// of a voice box behind a file type box. A record it accepts must keep its promises (at most 25
// users, intervals that name a user and do not run backwards) and survive writing and reading.

#include "talking.h"

#include "fuzz_support.h"

namespace {

std::string be32(std::uint64_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

void check(const galvony::ClipVoice& record) {
    using namespace galvony;
    FUZZ_CHECK(record.version == 1);
    FUZZ_CHECK(record.users.size() <= k_clip_voice_max_users);
    for (const SpeakingInterval& interval : record.speaking) {
        FUZZ_CHECK(interval.index < record.users.size() && interval.start_ms <= interval.end_ms);
    }
    auto back = json_from_text<ClipVoice>(clip_voice_to_text(record));
    FUZZ_CHECK(back.has_value() && *back == record);
}

}  // namespace

int fuzz_talking(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    static FuzzFile file;
    const std::string_view input = fuzz_text(data, size);

    file.write(input);
    if (auto record = clip_voice_read(file.path())) {
        check(*record);
    }

    std::string clip = be32(16) + "ftypisom" + be32(0);
    clip += be32(8 + k_voice_user_type.size() + input.size()) + "uuid";
    clip.append(reinterpret_cast<const char*>(k_voice_user_type.data()), k_voice_user_type.size());
    clip += input;
    file.write(clip);
    if (auto record = clip_voice_read(file.path())) {
        check(*record);
    }
    return 0;
}
