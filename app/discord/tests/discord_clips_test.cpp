/*
 * Tests how a saved clip gets into Discord's clip folder: its name, its metadata, linking or
 * copying the file, clearing up after killed copies, and the setting that turns it all on. Most
 * tests work in a temporary folder on a clip of a single tiny box. The link step is passed in as a
 * function returning an errno value, so a test can force the copy route or a refusal without a
 * second file system. One test also checks that reading a clip's voice record does not hang on a
 * FIFO.
 */
#include "discord_clips.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <future>
#include <regex>

#include "galvony/platform/part_file.h"
#include "galvony/testing/temp_dir.h"
#include "talking.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The end of the clip in most tests; event times are written relative to it.
constexpr std::int64_t k_end_ms = 1'700'000'000'000;
std::uint64_t filetime(std::int64_t unix_ms) {
    // A file time counts 100-nanosecond ticks from 1601, so a millisecond is 10,000 ticks and the
    // constant is the distance to 1970.
    return static_cast<std::uint64_t>(unix_ms) * 10'000 + 116444736000000000ull;
}

// Tells a hard link, which shares the number, from a copy, which does not. A failed stat gives 0.
ino_t inode(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified. Hidden names are listed too, so a leftover temporary file
    // shows up in the counts.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DiscordClipName, Table) {
    // Spaces become underscores one for one and punctuation is dropped, so "Half - Life" keeps two
    // underscores. Letters outside ASCII stay, while the emoji and the invalid byte go. Spaces at
    // the ends vanish even when they only reach the end through a dropped character, as in the
    // Roblox title. The long title is cut to 20 characters, and a title with nothing left falls
    // back to "Galvony".
    const std::pair<std::string, std::string> cases[] = {
        {"Counter-Strike 2", "CounterStrike_2"},
        {"Half - Life", "Half__Life"},
        {"Portal: Revolution", "Portal_Revolution"},
        {"A Very Long Game Title Indeed", "A_Very_Long_Game_Tit"},
        {"  spaced  out  ", "spaced__out"},
        {"!!! ???", "Galvony"},
        {"", "Galvony"},
        {"Ōkami HD", "Ōkami_HD"},
        {"Roblox - Doors 👁", "Roblox__Doors"},
        {"bad \xff utf8", "bad__utf8"},
    };
    for (const auto& [title, name] : cases) {
        EXPECT_EQ(discord_clip_name(title), name) << title;
    }
}

class DiscordClipTest : public ::testing::Test {
protected:
    void SetUp() override {
        clip_ = dir_ / "clip.mp4";
        // One complete MP4 box: a big-endian size of 8, then the type. The length is passed
        // because the text begins with zero bytes, at which a plain C string would end.
        write_file(clip_, std::string("\x00\x00\x00\x08"
                                      "free",
                                      8));
    }

    TempDir dir_;
    std::filesystem::path clip_;
};

TEST_F(DiscordClipTest, GoldenMetadata) {
    DiscordShared shared;
    shared.log.channel = VoiceChannel{"555", {"2"}, "777"};
    shared.log.events = {
        {"1", k_end_ms - 300'000, true},  // five minutes earlier, by a user who also speaks inside the clip
        {"1", k_end_ms - 299'000, false}, {"3", k_end_ms - 200'000, true}, {"3", k_end_ms - 199'000, false},
        {"1", k_end_ms - 1'500, true},    {"1", k_end_ms + 10, false},     {"4", k_end_ms + 20, true},
    };
    // The window begins 30,250 ms before the end. User 1 starts 1,500 ms before the end and is in;
    // user 3 was silent again long before and user 4 starts 20 ms too late, so both are out. User
    // 2 comes from the channel's members. The timeline then holds user 1's events up to the end of
    // the clip, even those from five minutes earlier.
    JsonObject metadata = discord_clip_metadata("Game", std::string("123"), filetime(k_end_ms), 30s + 250ms, shared);
    const JsonValue* id = metadata.find("id");
    ASSERT_TRUE(id && id->as_string());
    // The form of a random UUID: version digit 4, and 8, 9, a or b at the start of the fourth
    // group.
    EXPECT_TRUE(std::regex_match(*id->as_string(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *id->as_string();
    EXPECT_NE(*id->as_string(), *discord_clip_metadata("Game", {}, 0, 1s, shared).find("id")->as_string());
    // The id differs on each call, so it is replaced by a fixed text before the whole JSON is
    // compared.
    metadata.insert("id", "ID");
    EXPECT_EQ(json_to_text(JsonValue(metadata)),
              R"({"applicationId":"123","applicationName":"Game","channelId":"555","clipMethod":"manual",)"
              R"("createdAt":1700000000000,"decision":{"signal":{"type":"manual"},"timestamp":1700000000000},)"
              R"("editMetadata":{"applicationAudio":true,"end":30.25,"soundboardAudio":false,"start":0.0,)"
              R"("voiceAudio":true},"guildId":"777","id":"ID","isCandidate":false,"length":30250,)"
              R"("originalEndMs":30250,"originalStartMs":0,"syncTimestamp":1700000000000,"thumbnail":"",)"
              R"("timeline":[{"signal":{"speakingFlags":1,"type":"speaking","userId":"1"},"timestamp":1699999700000},)"
              R"({"signal":{"speakingFlags":0,"type":"speaking","userId":"1"},"timestamp":1699999701000},)"
              R"({"signal":{"speakingFlags":1,"type":"speaking","userId":"1"},"timestamp":1699999998500}],)"
              R"("type":"clip","users":["1","2"],"version":6})");

    // Without a channel there is no channel or guild, and only speakers around the window are users.
    shared.log.channel.reset();
    const JsonObject alone = discord_clip_metadata("Game", std::nullopt, filetime(k_end_ms), 30s, shared);
    EXPECT_FALSE(alone.find("channelId"));
    EXPECT_FALSE(alone.find("guildId"));
    EXPECT_FALSE(alone.find("applicationId"));
    // User 2 was listed only as a member of the channel, so user 1 is left alone.
    EXPECT_EQ(*alone.find("users"), JsonValue(JsonArray{JsonValue("1")}));
}

TEST_F(DiscordClipTest, LinkedWhereItCanBeCopiedWhereItCannot) {
    const auto folder = dir_ / "Videos" / "Discord Clips";
    DiscordShared shared;
    JsonObject first = discord_clip_metadata("My Game", std::nullopt, filetime(k_end_ms), 1s, shared);
    ASSERT_TRUE(discord_clip_write(clip_, first, folder));
    const auto linked = folder / ("My_Game_" + *first.find("id")->as_string() + ".mp4");
    // The same inode means that the clip was linked and takes no second copy of the data.
    EXPECT_EQ(inode(linked), inode(clip_));

    int attempts = 0;
    // EXDEV is what link(2) reports when the two paths are on different file systems.
    const LinkFunction other_volume = [&](const auto&, const auto&) {
        ++attempts;
        return EXDEV;
    };
    JsonObject second = discord_clip_metadata("My Game", std::nullopt, filetime(k_end_ms), 1s, shared);
    ASSERT_TRUE(discord_clip_write(clip_, second, folder, other_volume));
    const auto copied = folder / ("My_Game_" + *second.find("id")->as_string() + ".mp4");
    // The link is tried once; putting the finished copy in place does not go through this
    // function.
    EXPECT_EQ(attempts, 1);
    EXPECT_NE(inode(copied), inode(clip_));
    EXPECT_EQ(read_file(copied), read_file(clip_));
    // Two saves, two names, no temporary file left.
    EXPECT_EQ(names_in(folder).size(), 2u);

    JsonObject without_id;
    // The id is part of the file name, so metadata without one cannot be placed.
    EXPECT_EQ(discord_clip_write(clip_, without_id, folder).error().text(), "clip without id");
}

TEST_F(DiscordClipTest, NeverReplacesAndNeverCopiesAfterARealRefusal) {
    const auto target = dir_ / "taken.mp4";
    write_file(target, "theirs");
    const auto impossible = [](const auto&, const auto&) { return EXDEV; };
    // Both routes must respect an existing target: the real link fails by itself, and the forced
    // EXDEV takes the copy route to the same name.
    for (const LinkFunction& link : {LinkFunction(link_file), LinkFunction(impossible)}) {
        auto placed = place_clip_file(clip_, target, link);
        ASSERT_FALSE(placed);
        EXPECT_NE(placed.error().text().find("File exists"), std::string::npos) << placed.error().text();
        EXPECT_EQ(read_file(target), "theirs");
    }
    // EACCES is a refusal, not a sign of another file system. The source is readable and the
    // folder writable, so a copy attempted here would leave new.mp4 behind.
    const auto refused = place_clip_file(clip_, dir_ / "new.mp4", [](const auto&, const auto&) { return EACCES; });
    ASSERT_FALSE(refused);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new.mp4"));
}

TEST_F(DiscordClipTest, AFailedCopyLeavesNothing) {
    const auto source = dir_ / "big.mp4";
    write_file(source, std::string(300'000, 'x'));
    const auto folder = dir_ / "out";
    std::filesystem::create_directory(folder);

    // The file size limit makes the copy fail half way, as a full disk would.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Only the soft limit is lowered; the hard one stays, so the old value can be set again
    // without privileges. At 100,000 bytes the 300,000-byte copy must fail on the way. With
    // SIGXFSZ ignored, the write returns an error instead of ending the process.
    rlimit small = old_limit;
    small.rlim_cur = 100'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto placed = place_clip_file(source, folder / "copy.mp4", [](const auto&, const auto&) { return EXDEV; });
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    // Checked only once the limit and the handler are back, because a failing ASSERT leaves the
    // test at once and both apply to the whole process.
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().text().find("could not copy the clip"), std::string::npos) << placed.error().text();
    EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(DiscordClipTest, AddClipFollowsTheSetting) {
    const auto folder = dir_ / "Discord Clips";
    const std::string original = read_file(clip_);
    std::vector<std::string> lines;
    DiscordClipOptions options;
    options.enabled = [] { return false; };
    options.folder = [&] { return std::optional(folder); };
    options.log = [&](std::string_view line) { lines.emplace_back(line); };
    DiscordShared shared;
    add_clip_to_discord(clip_, std::nullopt, filetime(k_end_ms), 2s, options, shared);
    // With the setting off, neither the clip nor the folder is touched.
    EXPECT_EQ(read_file(clip_), original);
    EXPECT_FALSE(std::filesystem::exists(folder));

    options.enabled = [] { return true; };
    std::string asked;
    options.application_id = [&](std::string_view title) {
        asked = title;
        return std::optional<std::string>("99");
    };
    add_clip_to_discord(clip_, std::nullopt, filetime(k_end_ms), 2s, options, shared);
    // Without a title the fallback name is used for the lookup, the file name and the metadata
    // alike.
    EXPECT_EQ(asked, "Galvony");
    ASSERT_EQ(names_in(folder).size(), 1u);
    EXPECT_EQ(names_in(folder)[0].substr(0, 8), "Galvony_");
    // The metadata is also written into the clip itself, not just used to name the file in the
    // folder.
    const auto box = mp4_read_uuid_box(clip_, k_discord_clip_user_type);
    ASSERT_TRUE(box);
    EXPECT_NE(box->find(R"("applicationId":"99","applicationName":"Galvony")"), std::string::npos);
    EXPECT_TRUE(lines.empty());

    // A folder that cannot be made costs one line, nothing more.
    write_file(dir_ / "blocker", "");
    // "blocker" is a regular file, so no directory can be created beneath it.
    options.folder = [&] { return std::optional(dir_ / "blocker" / "Discord Clips"); };
    add_clip_to_discord(clip_, std::string("Game"), filetime(k_end_ms), 2s, options, shared);
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 matches only at the start, so this tests the prefix and leaves the
    // reason open.
    EXPECT_EQ(lines[0].rfind("galvony: could not add clip to Discord: ", 0), 0u) << lines[0];

    // Without a Videos folder nothing happens and nothing is said.
    options.folder = [] { return std::optional<std::filesystem::path>(); };
    add_clip_to_discord(clip_, std::string("Game"), filetime(k_end_ms), 2s, options, shared);
    // `lines` is not cleared between the steps: still one means that this call added nothing.
    EXPECT_EQ(lines.size(), 1u);
}

// Makes a file look last written an hour ago, as a copy killed then leaves it.
void age_an_hour(const std::filesystem::path& path) {
    timespec times[2]{};
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    // The first entry is the access time, the second the modification time.
    times[1] = times[0];
    // A failing ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(DiscordClipTest, WhatKilledCopiesLeftGoesAndNothingElse) {
    const auto folder = dir_ / "Discord Clips";
    std::filesystem::create_directories(folder);
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // Killed copies, as part files and as the hidden temporary files copies were written to before.
    const std::vector<std::string> gone = {".Game_" + id + ".mp4.part", ".My_Game_" + id + ".mp4." + other + ".tmp"};
    // Discord's own files, and names that are not quite ours.
    const std::vector<std::string> kept = {"Game_" + id + ".mp4", ".settings.tmp",
                                           ".upload.part",        ".Game_" + id + ".mp4.1234.tmp",
                                           ".Game.mp4.part",      "Game_" + id + ".mp4.part"};
    for (const auto& name : gone) write_file(folder / name, "half");
    for (const auto& name : kept) write_file(folder / name, "theirs");
    // Ageing comes after all the writing, since a write sets the modification time to now.
    for (const auto& name : gone) age_an_hour(folder / name);
    for (const auto& name : kept) age_an_hour(folder / name);
    // A copy killed a moment ago may still be a copy being written; one that is locked is.
    write_file(folder / (".Fresh_" + id + ".mp4.part"), "half");
    // `writing` stays in scope to the end of the test, so its part file is still held during the
    // clean-up. It is aged below, so that its age cannot be what saves it.
    auto writing = PartFile::create(folder / ("Held_" + other + ".mp4"));
    ASSERT_TRUE(writing);
    write_file(writing->path(), "half");
    age_an_hour(writing->path());

    DiscordShared shared;
    JsonObject metadata = discord_clip_metadata("Game", std::nullopt, filetime(k_end_ms), 1s, shared);
    // EXDEV sends this save down the copy route, in the folder that holds the leftovers.
    ASSERT_TRUE(discord_clip_write(clip_, metadata, folder, [](const auto&, const auto&) { return EXDEV; }));
    for (const auto& name : gone) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(folder / (".Fresh_" + id + ".mp4.part")));
    EXPECT_TRUE(std::filesystem::exists(writing->path()));
    EXPECT_EQ(read_file(folder / ("Game_" + *metadata.find("id")->as_string() + ".mp4")), read_file(clip_));
    // The three more are the fresh part file, the held one and the clip just saved.
    EXPECT_EQ(names_in(folder).size(), kept.size() + 3);
}

TEST_F(DiscordClipTest, WhoWasTalkingOfAFifoNamedLikeAClipIsNoneAtOnce) {
    // What the editor asks first when it opens a clip, on the UI thread.
    const auto fifo = dir_ / "Stall.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer comes, so the read runs on its own thread
    // and a hang becomes a failure after five seconds.
    auto read = std::async(std::launch::async, [&] { return clip_voice_read(fifo); });
    if (read.wait_for(5s) != std::future_status::ready) {
        // Opening the other end releases a reader stuck in open, and closing it gives that reader
        // end of file. This has to happen before leaving, because the future's destructor waits
        // for the thread.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        read.wait();
        FAIL() << "the read waits on the FIFO";
    }
    EXPECT_FALSE(read.get());
    // clip_voice_read turns any failure into none; the call beneath it shows the reason.
    const auto box = mp4_read_uuid_box(fifo, k_voice_user_type);
    ASSERT_FALSE(box);
    EXPECT_NE(box.error().text().find("not a regular file"), std::string::npos) << box.error().text();
}

TEST(DiscordClipsFolder, UnderTheVideosFolder) {
    TempDir home;
    XdgEnvironment env;
    env.home = home.path().string();
    EXPECT_EQ(discord_clips_folder(env), home.path() / "Videos" / "Discord Clips");
    // A relative home directory is not used, so there is no folder at all.
    env.home = "relative";
    EXPECT_EQ(discord_clips_folder(env), std::nullopt);
}

}  // namespace
}  // namespace galvony
