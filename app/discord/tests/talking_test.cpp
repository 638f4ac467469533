/*
 * Follows the who's-talking record from the voice log into a clip file and back. Speaking events
 * and channel members, together with the clip's end and length, become a list of users and
 * intervals of user index, start and end in milliseconds from the clip's start. The record is
 * stored as JSON in a uuid box appended to the MP4, and the reader accepts it only if it passes
 * its checks. The tests place events relative to one fixed end time, so the results do not depend
 * on the real clock.
 */
#include "talking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "discord_clips.h"
#include "discord_save.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::int64_t k_end_ms = 1'700'000'000'000;

// Turns Unix milliseconds into a Windows FILETIME, which counts 100 ns steps from 1601: 10'000
// steps to a millisecond, plus the steps between 1601 and 1970. The input must not be negative.
std::uint64_t filetime(std::int64_t unix_ms) {
    return static_cast<std::uint64_t>(unix_ms) * 10'000 + 116444736000000000ull;
}

// In a 20 s clip an offset of -15'000 is position 5'000 (20'000 - 15'000); a positive offset lies
// after the save.
struct Event {
    std::string user;
    std::int64_t offset_ms;  // from the end of the clip
    bool start;
};

// Writes straight into the log, past the dispatcher and its limits on count and age. Without
// members the channel stays unset, which differs from a channel that has some.
void fill(DiscordShared& shared, const std::vector<Event>& events, std::vector<std::string> members = {}) {
    for (const Event& e : events) {
        shared.log.events.push_back(SpeakingEvent{e.user, k_end_ms + e.offset_ms, e.start});
    }
    if (!members.empty()) {
        shared.log.channel = VoiceChannel{"chan", std::move(members), std::nullopt};
    }
}

std::vector<std::string> ids(const ClipVoice& record) {
    std::vector<std::string> out;
    for (const auto& user : record.users) out.push_back(user.id);
    return out;
}

// All cases use a 20 s clip. Speech that began earlier is cut to start at 0, and speech still open
// at the save ends at 20'000. A second start or a second stop changes nothing. Speakers come
// first, in order of their first interval, then the silent members; "b" precedes "a" at the same
// 11'000 because its start was logged first.
TEST(TalkingForClip, IntervalTable) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<std::string> members;
        std::vector<std::string> users;
        std::vector<SpeakingInterval> speaking;
    } cases[] = {
        {"started before the clip, stopped inside",
         {{"a", -50'000, true}, {"a", -15'000, false}},
         {},
         {"a"},
         {{0, 0, 5000}}},
        {"still speaking at the save", {{"a", -4'000, true}}, {}, {"a"}, {{0, 16'000, 20'000}}},
        {"member who never spoke",
         {{"a", -4'000, true}, {"a", -3'000, false}},
         {"m", "a"},
         {"a", "m"},
         {{0, 16'000, 17'000}}},
        {"start and stop before the window", {{"a", -30'000, true}, {"a", -25'000, false}}, {}, {}, {}},
        {"before the window but a member", {{"a", -30'000, true}, {"a", -25'000, false}}, {"a"}, {"a"}, {}},
        {"two starts count from the first",
         {{"a", -10'000, true}, {"a", -8'000, true}, {"a", -5'000, false}, {"a", -4'000, false}},
         {},
         {"a"},
         {{0, 10'000, 15'000}}},
        {"events after the save are not read",
         {{"a", -1'000, true}, {"a", 500, false}, {"b", 100, true}},
         {},
         {"a"},
         {{0, 19'000, 20'000}}},
        {"sorted by start, then position",
         {{"b", -9'000, true}, {"a", -9'000, true}, {"a", -8'000, false}, {"b", -2'000, false}},
         {},
         {"b", "a"},
         {{0, 11'000, 18'000}, {1, 11'000, 12'000}}},
    };
    for (const auto& c : cases) {
        DiscordShared shared;
        fill(shared, c.events, c.members);
        const auto record = talking_for_clip(filetime(k_end_ms), 20s, shared);
        // With nobody to list there is no record at all, rather than an empty one.
        if (c.users.empty()) {
            EXPECT_FALSE(record) << c.name;
            continue;
        }
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(ids(*record), c.users) << c.name;
        EXPECT_EQ(record->speaking, c.speaking) << c.name;
    }
}

TEST(TalkingForClip, KeepsTheFirst25UsersAndTheirIntervals) {
    DiscordShared shared;
    std::vector<Event> events;
    for (int i = 0; i < 30; ++i) {
        // The starts are 1 ms apart, which fixes the order: "u24" starts at offset -9'976,
        // position 10'024. Users from "u25" on are dropped together with their intervals, so an
        // interval's index always points to a listed user.
        events.push_back({"u" + std::to_string(i), -10'000 + i, true});
    }
    fill(shared, events);
    const auto record = talking_for_clip(filetime(k_end_ms), 20s, shared);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->users.size(), 25u);
    EXPECT_EQ(record->users.back().id, "u24");
    ASSERT_EQ(record->speaking.size(), 25u);
    EXPECT_EQ(record->speaking.back(), (SpeakingInterval{24, 10'024, 20'000}));
}

// A channel listing is kept only up to its bound, and a save reads only as much of it as the record
// holds, looking users up by id: reading all of it, each member searched for among the others, held
// the voice log's lock for 39 s at 150,000 members and would take hours at this size.
TEST(TalkingForClip, AHugeChannelListingIsReadOnlyAsFarAsTheRecordNeeds) {
    DiscordShared shared;
    // "s1" is both a speaker and a member, and must still be listed only once.
    std::vector<std::string> members{"s1"};
    constexpr int k_members = 1'000'000;
    members.reserve(k_members + 1);
    for (int i = 0; i < k_members; ++i) {
        members.push_back(std::to_string(k_members + i));
    }
    fill(shared, {{"s0", -5'000, true}, {"s1", -4'000, true}, {"s1", -3'000, false}}, std::move(members));
    // Only this member has a known name and avatar.
    shared.log.participants["1000000"] = Person{"First", "a_1"};
    const auto record = talking_for_clip(filetime(k_end_ms), 20s, shared);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->users.size(), 25u);
    EXPECT_EQ(record->users[0].id, "s0");
    EXPECT_EQ(record->users[1].id, "s1");
    EXPECT_EQ(record->users[2], (Participant{"1000000", "First", "a_1"}));
    // Two speakers leave 23 of the 25 places for members, so indexes 2 to 24 hold 1000000 to
    // 1000022.
    EXPECT_EQ(record->users[24].id, "1000022");
    EXPECT_EQ(record->speaking, (std::vector<SpeakingInterval>{{0, 15'000, 20'000}, {1, 16'000, 17'000}}));
}

TEST(TalkingForClip, GoldenRecord) {
    DiscordShared shared;
    // Positions are 20'000 - 18'800 = 1'200 and 20'000 - 16'600 = 3'400. A length rounded up to
    // 20'001 ms would move both by one.
    fill(shared, {{"80351110224678912", -18'800, true}, {"80351110224678912", -16'600, false}}, {"80351110224678912"});
    shared.log.participants["80351110224678912"] = Person{"Nelly \"N\"", std::nullopt};
    // The clip lasted 20.0009 s: the fraction's milliseconds are cut, not rounded.
    const auto record = talking_for_clip(filetime(k_end_ms), 20s + 900us, shared);
    ASSERT_TRUE(record);
    // Compares the exact text, so the order of the fields, the escaped quotes and the written-out
    // null avatar are all fixed here.
    EXPECT_EQ(clip_voice_to_text(*record),
              R"({"version":1,"users":[{"id":"80351110224678912","name":"Nelly \"N\"","avatar":null}],)"
              R"("speaking":[[0,1200,3400]]})");
}

// A real clip, so that the appended boxes are checked against what a player reads.
std::filesystem::path small_clip(const TempDir& dir) {
    const auto path = dir / "clip.mp4";
    const auto made =
        testing::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10",
                              "-c:v", "libx264", "-pix_fmt", "yuv420p", "-y", path.string()});
    if (made.exit_code != 0) {
        // An empty path tells the caller to skip the test, as ffmpeg or its encoder may not be
        // installed.
        return {};
    }
    return path;
}

// Builds a uuid box by hand, independently of the code that writes them: a 4-byte size with the
// high byte first, "uuid", the 16-byte type and the JSON. The size counts the whole box, hence 24
// more than the JSON.
std::string box(const core::UserType& user_type, const std::string& json) {
    const std::uint32_t size = static_cast<std::uint32_t>(json.size() + 24);
    std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                    static_cast<char>(size)};
    out += "uuid";
    out.append(reinterpret_cast<const char*>(user_type.data()), user_type.size());
    return out + json;
}

TEST(ClipBoxes, VoiceThenDiscordBoxOnASmallClip) {
    TempDir dir;
    const auto clip = small_clip(dir);
    if (clip.empty()) {
        GTEST_SKIP() << "ffmpeg with libx264 is needed to make a clip";
    }
    // Read before the first write, so that the later comparison shows the clip's own bytes
    // unchanged.
    const std::string original = read_file(clip);
    const ClipVoice record{1, {{"42", "Ann", "a_1"}}, {{0, 0, 900}}};
    ASSERT_TRUE(clip_voice_write(clip, record));

    JsonObject metadata;
    metadata.insert("applicationName", "Game");
    metadata.insert("id", "00000000-0000-4000-8000-000000000000");
    const auto folder = dir / "Videos" / "Discord Clips";
    // Must come after the voice record: the copy in the folder is expected to hold both boxes, in
    // this order.
    ASSERT_TRUE(discord_clip_write(clip, metadata, folder));

    const std::string voice_json = R"({"version":1,"users":[{"id":"42","name":"Ann","avatar":"a_1"}],)"
                                   R"("speaking":[[0,0,900]]})";
    // The length 24 is needed because the text contains zero bytes, where a plain C string would
    // end. 0x6e is 110: 24 bytes of header and 86 of JSON.
    const std::string voice_box = std::string("\x00\x00\x00\x6euuidGalvonyVoice\x00\x00\x00\x01", 24) + voice_json;
    // Checks the helper against the literal bytes, as the reader's tests below depend on it.
    EXPECT_EQ(voice_box, box(k_voice_user_type, voice_json));
    const std::string discord_json = R"({"applicationName":"Game","id":"00000000-0000-4000-8000-000000000000"})";
    const std::string discord_box =
        std::string("\x00\x00\x00\x5euuid\xa1\xc8\x52\x99\x33\x46\x4d\xb8\x88\xf0\x83\xf5\x7a\x75\xa5\xef", 24) +
        discord_json;
    EXPECT_EQ(read_file(clip), original + voice_box + discord_box);
    EXPECT_EQ(read_file(folder / "Game_00000000-0000-4000-8000-000000000000.mp4"), read_file(clip));

    // The voice box is no longer the last one, so the reader has to find it by its type.
    EXPECT_EQ(clip_voice_read(clip), record);
    const auto probed = testing::run_process(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip.string()});
    EXPECT_EQ(probed.exit_code, 0) << probed.err;
    // Only the start is compared. The appended boxes must neither stop ffprobe from reading the
    // clip nor change its length of one second.
    EXPECT_EQ(probed.out.substr(0, 3), "1.0") << probed.out;
}

TEST(ClipBoxes, TheSaveStoresARecordOnlyWhenThereIsOne) {
    TempDir dir;
    const auto clip = dir / "c.mp4";
    // A single empty box of 8 bytes is enough of an MP4 here. The literal is split because "f" is
    // a hex digit and would otherwise be read as part of \x08.
    write_file(clip, std::string("\x00\x00\x00\x08"
                                 "free",
                                 8));
    DiscordShared shared;
    const core::SavedClip saved{filetime(k_end_ms), 20s};
    // An empty log is a success that leaves the file at its 8 bytes.
    ASSERT_TRUE(store_who_was_talking(clip, saved, shared));
    EXPECT_EQ(read_file(clip).size(), 8u);
    // A silent member is enough for a record; without a known participant the name is empty and
    // the avatar null.
    fill(shared, {}, {"7"});
    ASSERT_TRUE(store_who_was_talking(clip, saved, shared));
    EXPECT_EQ(clip_voice_read(clip), (ClipVoice{1, {{"7", "", std::nullopt}}, {}}));
    // There is now something to store, so a file that cannot be opened must be reported.
    EXPECT_FALSE(store_who_was_talking(dir / "missing.mp4", saved, shared));
}

TEST(ClipVoiceRead, AcceptsOnlyValidRecords) {
    // A 16-byte box in front makes the reader step over another box before it reaches the record.
    const std::string ftyp(
        "\x00\x00\x00\x10"
        "ftypisom\x00\x00\x02\x00",
        16);
    // The avatar may be left out and an interval may have no length. The refused records have
    // index 3 with only three users (0 to 2), a start after the end, another version, an interval
    // of two numbers, a user without a name, and text after the JSON.
    struct Case {
        std::string json;
        bool valid;
    } cases[] = {
        {R"({"version":1,"users":[{"id":"1","name":"a"}],"speaking":[[0,5,5]]})", true},
        {R"({"version":1,"users":[],"speaking":[]})", true},
        {R"({"version":1,"users":[{"id":"1","name":"a","avatar":null},{"id":"2","name":"b","avatar":"x"},)"
         R"({"id":"3","name":"c","avatar":null}],"speaking":[[3,0,1]]})",
         false},
        {R"({"version":1,"users":[{"id":"1","name":"a"}],"speaking":[[0,6,5]]})", false},
        {R"({"version":2,"users":[],"speaking":[]})", false},
        {R"({"version":1,"users":[{"id":"1","name":"a"}],"speaking":[[0,1]]})", false},
        {R"({"version":1,"users":[{"id":"1"}],"speaking":[]})", false},
        {R"({"version":1,"users":[],"speaking":[]} x)", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "c.mp4", ftyp + box(k_voice_user_type, c.json));
        EXPECT_EQ(clip_voice_read(dir / "c.mp4").has_value(), c.valid) << c.json;
    }

    std::string users = R"({"version":1,"users":[)";
    // This makes 26 users, one more than a record may hold; the users themselves are valid, so
    // only their number can be the cause.
    for (int i = 0; i < 26; ++i) users += std::string(i ? "," : "") + R"({"id":"1","name":"a"})";
    TempDir dir;
    write_file(dir / "many.mp4", ftyp + box(k_voice_user_type, users + R"(],"speaking":[]})"));
    EXPECT_FALSE(clip_voice_read(dir / "many.mp4"));

    // Other boxes, a box running past the end, and no file at all.
    write_file(dir / "none.mp4", ftyp + box(k_discord_clip_user_type, "{}"));
    // An intact file without the box gives a different error from a damaged one.
    EXPECT_EQ(mp4_read_uuid_box(dir / "none.mp4", k_voice_user_type).error().text(), "box not found");
    // The box states 24 + 38 = 62 bytes, but only 30 are written: the header and 6 bytes of JSON.
    write_file(dir / "cut.mp4",
               ftyp + box(k_voice_user_type, R"({"version":1,"users":[],"speaking":[]})").substr(0, 30));
    EXPECT_EQ(mp4_read_uuid_box(dir / "cut.mp4", k_voice_user_type).error().text(), "corrupt MP4 box");
    EXPECT_FALSE(clip_voice_read(dir / "cut.mp4"));
    EXPECT_FALSE(clip_voice_read(dir / "missing.mp4"));
}

}  // namespace
}  // namespace galvony
