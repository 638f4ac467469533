#include "galvony/platform/part_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <optional>

#include "galvony/testing/temp_dir.h"

namespace fs = std::filesystem;
using galvony::PartFile;
using galvony::RenameMode;
using galvony::testing::read_file;
using galvony::testing::TempDir;
using galvony::testing::write_file;

namespace {

// Makes a file look last written `seconds` ago, as a save killed that long ago leaves it.
void age(const fs::path& path, int seconds) {
    timespec times[2]{};
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PartFile, CommitPutsTheWholeFileInPlaceAndADroppedOneLeavesNothing) {
    TempDir temp;
    const fs::path clip = temp / "Clip 1.mp4";
    {
        auto part = PartFile::create(clip);
        ASSERT_TRUE(part) << part.error().text();
        EXPECT_EQ(part->path(), temp / ".Clip 1.mp4.part");
        write_file(part->path(), "whole clip");
        ASSERT_TRUE(part->commit(RenameMode::replace));
    }
    EXPECT_EQ(read_file(clip), "whole clip");
    EXPECT_FALSE(fs::exists(temp / ".Clip 1.mp4.part"));
    {
        auto part = PartFile::create(temp / "Clip 2.mp4");
        ASSERT_TRUE(part);
        write_file(part->path(), "half a cl");
    }
    EXPECT_FALSE(fs::exists(temp / ".Clip 2.mp4.part"));
    EXPECT_FALSE(fs::exists(temp / "Clip 2.mp4"));
}

TEST(PartFile, NoReplaceKeepsAFileThatAppearedUnderTheName) {
    TempDir temp;
    const fs::path output = temp / "export.mp4";
    auto part = PartFile::create(output);
    ASSERT_TRUE(part);
    write_file(part->path(), "new");
    write_file(output, "someone else's");
    const auto committed = part->commit(RenameMode::no_replace);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().text(), "File exists (0x00000011)");
    EXPECT_EQ(read_file(output), "someone else's");
}

TEST(PartFile, AFileInAFolderThatIsGoneIsAnError) {
    TempDir temp;
    const auto part = PartFile::create(temp / "missing" / "Clip.mp4");
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().text(), "No such file or directory (0x00000002)");
}

TEST(PartFile, CleanUpTakesOnlyOldLeftoversNoSaveHolds) {
    TempDir temp;
    // A save still writing: its file is old, but it holds it.
    auto writing = PartFile::create(temp / "Writing.mp4");
    ASSERT_TRUE(writing);
    write_file(writing->path(), "still going");
    age(writing->path(), 600);

    struct Case {
        const char* name;
        int age_seconds;
        bool removed;
    };
    const Case cases[] = {
        {".Killed.mp4.part", 120, true},       // a save killed two minutes ago
        {".Just now.mp4.part", 10, false},     // could be a save that is just starting
        {".Almost.mp4.part", 55, false},       // not yet a minute
        {".Old export.mp4.part", 3600, true},  // exports leave the same kind of file
        {"Visible.mp4.part", 3600, false},     // not ours: ours are hidden
        {".Clip.mp4", 3600, false},            // a hidden clip, not a part file
        {".Discord.mp4.tmp", 3600, false},     // another kind of temporary
        {".part", 3600, false},                // no name before the suffix
    };
    for (const Case& c : cases) {
        write_file(temp / c.name, "bytes");
        age(temp / c.name, c.age_seconds);
    }
    fs::create_directory(temp / ".Folder.part");
    age(temp / ".Folder.part", 3600);

    EXPECT_EQ(galvony::remove_stale_part_files(temp.path()), 2u);
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(temp / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(temp / ".Folder.part"));
    EXPECT_TRUE(fs::exists(writing->path())) << "a save that holds its file keeps it";
    ASSERT_TRUE(writing->commit(RenameMode::replace));
    EXPECT_EQ(read_file(temp / "Writing.mp4"), "still going");
    EXPECT_EQ(galvony::remove_stale_part_files(temp / "no such folder"), 0u);
}

}  // namespace
