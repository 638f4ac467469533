/*
 * Moves files to the trash and examines what is left on disk: the file under "files", its record
 * under "info" and, after a failure, the file still in its place. The fixture passes a home and a
 * data folder inside a temporary one, so a home trash is made there and not in the user's own. The
 * last three cases also put a clip on another mount, whose trash lies at its top, and skip where
 * the system does not permit that. Two of them move the calling thread into a mount namespace of
 * its own, where it stays.
 */
#include "galvony/platform/trash.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>

#include "galvony/testing/temp_dir.h"

namespace fs = std::filesystem;
using galvony::XdgEnvironment;
using galvony::testing::read_file;
using galvony::testing::TempDir;
using galvony::testing::write_file;

namespace {

class TrashTest : public ::testing::Test {
protected:
    // Declared first because members are initialised in order, and the two below take their paths
    // from it.
    TempDir temp;
    XdgEnvironment env{(temp / "home").string(), "", (temp / "data").string(), ""};
    fs::path trash = temp / "data/Trash";

    // Makes the folders above the clip as needed and returns its full path. Called again for a
    // path whose file was moved away, it puts a new file there.
    fs::path make_clip(const fs::path& relative, std::string_view bytes = "clip bytes") {
        fs::create_directories((temp / relative).parent_path());
        write_file(temp / relative, bytes);
        return temp / relative;
    }

    // A missing folder counts as empty, so the checks for no records hold whether or not a trash
    // was created. Sorted, because directory order is unspecified.
    std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        if (fs::exists(folder)) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::time_t parse_local(const std::string& text) {
    std::tm local{};
    // -1 lets mktime find out whether summer time held on that date; with 0 a summer date would
    // come out an hour off in zones that have it.
    local.tm_isdst = -1;
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &local);
    return std::mktime(&local);
}

}  // namespace

// Letters, digits, "/", "-", "_", "." and "~" stay; every other byte in these rows becomes "%" and
// two capital hexadecimal digits. It works by byte, so "é", two bytes in UTF-8, becomes %C3%A9.
TEST(TrashEncoding, PathIsPercentEncodedAsUris) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/ann/Videos/Galvony/Game 2025-03-03 14-05-09.mp4",
         "/home/ann/Videos/Galvony/Game%202025-03-03%2014-05-09.mp4"},
        {"/a/100% #1?.mp4", "/a/100%25%20%231%3F.mp4"},
        {"/a/Vidéo_~x-y.mp4", "/a/Vid%C3%A9o_~x-y.mp4"},
        {"/a/\n\"'\\", "/a/%0A%22%27%5C"},
    };
    for (const auto& [path, encoded] : cases) {
        EXPECT_EQ(galvony::trash_percent_encode(path), encoded);
    }
}

TEST_F(TrashTest, InfoRecordIsWrittenAndTheFileMovedIntoFiles) {
    fs::path clip = make_clip("Videos/Galvony/Game 2025-03-03 14-05-09.mp4");
    // The record holds whole seconds, so a move within one second can give three equal times, and
    // the bounds below include equality.
    std::time_t before = std::time(nullptr);
    auto moved = galvony::move_to_trash(clip, env);
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(moved) << moved.error().report.text();

    EXPECT_FALSE(fs::exists(clip));
    EXPECT_EQ(*moved, trash / "files/Game 2025-03-03 14-05-09.mp4");
    EXPECT_EQ(read_file(*moved), "clip bytes");

    std::string record = read_file(trash / "info/Game 2025-03-03 14-05-09.mp4.trashinfo");
    // regex_match must cover the whole record, so an extra line or a missing final newline fails.
    // `match` points into `record`, which has to stay alive and unchanged while it is used.
    std::smatch match;
    ASSERT_TRUE(std::regex_match(record, match,
                                 std::regex("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=(\\d{4}-\\d\\d-\\d\\dT"
                                            "\\d\\d:\\d\\d:\\d\\d)\n")))
        << record;
    // The folder is made canonical, as the temporary path may itself pass through a link. The clip
    // is gone by now, and canonical() fails on a missing path, so its encoded name is added by
    // hand.
    EXPECT_EQ(match[1].str(), galvony::trash_percent_encode(fs::canonical(clip.parent_path()).string()) +
                                  "/Game%202025-03-03%2014-05-09.mp4");
    std::time_t deleted = parse_local(match[2].str());
    EXPECT_GE(deleted, before);
    EXPECT_LE(deleted, after);

    for (const auto& folder : {trash, trash / "info", trash / "files"}) {
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(TrashTest, NamesAlreadyTakenAreNeverReused) {
    // A leftover record without a file and a leftover file without a record both block a name.
    fs::create_directories(trash / "info");
    fs::create_directories(trash / "files");
    write_file(trash / "info/a.mp4.trashinfo", "[Trash Info]\nPath=/old/a.mp4\nDeletionDate=2020-01-01T00:00:00\n");
    write_file(trash / "files/a.2.mp4", "orphan");

    std::vector<fs::path> places;
    for (const char* folder : {"one", "two", "three"}) {
        auto moved = galvony::move_to_trash(make_clip(fs::path(folder) / "a.mp4", folder), env);
        ASSERT_TRUE(moved) << moved.error().report.text();
        places.push_back(*moved);
    }
    // "a.mp4" is blocked by the old record and "a.2.mp4" by the orphan file, so the first free
    // name is a.3.mp4, and the next two moves take 4 and 5.
    EXPECT_EQ(places[0].filename(), "a.3.mp4");
    EXPECT_EQ(places[1].filename(), "a.4.mp4");
    EXPECT_EQ(places[2].filename(), "a.5.mp4");
    EXPECT_EQ(read_file(places[1]), "two");
    EXPECT_EQ(read_file(trash / "files/a.2.mp4"), "orphan");
    // A record begun for a.2.mp4 and left behind once its file was found taken would show up here.
    EXPECT_EQ(names_in(trash / "info"), (std::vector<std::string>{"a.3.mp4.trashinfo", "a.4.mp4.trashinfo",
                                                                  "a.5.mp4.trashinfo", "a.mp4.trashinfo"}));
    EXPECT_NE(read_file(trash / "info/a.4.mp4.trashinfo").find("/two/a.mp4\n"), std::string::npos);
}

TEST_F(TrashTest, LongestFileNamesStillGetARecord) {
    // 250 bytes with two-byte characters: the record's name must fit in 255 bytes, cut on a character.
    std::string stem;
    // 123 characters of two bytes make 246, and ".mp4" brings 250. With ".trashinfo", ten bytes
    // more, the record's name would be 260 and must be shortened by at least 5.
    while (stem.size() < 246) {
        stem += "é";
    }
    fs::path clip = make_clip("Videos/" + stem + ".mp4");
    ASSERT_EQ(clip.filename().string().size(), 250u);
    auto first = galvony::move_to_trash(clip, env);
    ASSERT_TRUE(first) << first.error().report.text();
    // The same name once more: the first clip has left its folder, but its name is taken in the
    // trash, so ".2" has to find room as well.
    auto second = galvony::move_to_trash(make_clip("Videos/" + stem + ".mp4"), env);
    ASSERT_TRUE(second) << second.error().report.text();

    for (const auto& name : names_in(trash / "info")) {
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(name.ends_with(".mp4.trashinfo")) << name;
        // The endings ".mp4.trashinfo" and ".2.mp4.trashinfo" have 14 and 16 bytes and each "é"
        // has 2, so an odd length means that half a character was left.
        EXPECT_EQ(name.size() % 2, 0u) << "cut inside a character: " << name;
    }
    EXPECT_TRUE(second->filename().string().ends_with(".2.mp4"));
    EXPECT_EQ(names_in(trash / "files").size(), 2u);
}

TEST_F(TrashTest, FailuresLeaveTheFileAndNoRecord) {
    auto missing = galvony::move_to_trash(temp / "Videos/none.mp4", env);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_NE(missing.error().report.text().find("No such file or directory (0x00000002)"), std::string::npos);
    EXPECT_TRUE(names_in(trash / "info").empty());

    // A folder cannot be renamed into its own inside: the rename fails after the record was written.
    XdgEnvironment inside{(temp / "home").string(), "", (temp / "victim/data").string(), ""};
    make_clip("victim/keep.mp4", "kept");
    auto refused = galvony::move_to_trash(temp / "victim", inside);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EINVAL);
    EXPECT_EQ(read_file(temp / "victim/keep.mp4"), "kept");
    // The record written ahead of the rename has to be taken back when the rename fails.
    EXPECT_TRUE(names_in(temp / "victim/data/Trash/info").empty());
    EXPECT_TRUE(names_in(temp / "victim/data/Trash/files").empty());

    // A trash whose "files" is not a folder is refused before anything is written.
    fs::create_directories(trash);
    write_file(trash / "files", "not a folder");
    fs::path clip = make_clip("Videos/b.mp4");
    auto blocked = galvony::move_to_trash(clip, env);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, ENOTDIR);
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_TRUE(names_in(trash / "info").empty());
}

TEST_F(TrashTest, OtherFileSystemsUseTheirOwnTrashFolder) {
    struct stat shm {
    }, ours{};
    if (stat("/dev/shm", &shm) != 0 || stat(temp.path().c_str(), &ours) != 0 || shm.st_dev == ours.st_dev ||
        access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    }
    const fs::path top_trash = "/dev/shm/.Trash-" + std::to_string(getuid());
    // The trash at the top of /dev/shm may be the user's own, so the clean-up below removes that
    // folder only if it was not there before.
    const bool had_top_trash = fs::exists(top_trash);
    // mkdtemp writes the real name over the X's, so this has to be an array that can be changed.
    char pattern[] = "/dev/shm/galvony-trash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    write_file(folder / "clip one.mp4", "far away");

    auto moved = galvony::move_to_trash(folder / "clip one.mp4", env);
    ASSERT_TRUE(moved) << moved.error().report.text();
    EXPECT_EQ(moved->parent_path(), top_trash / "files");
    EXPECT_EQ(read_file(*moved), "far away");
    const fs::path record = top_trash / "info" / (moved->filename().string() + ".trashinfo");
    // Relative to the top of its mount, as the other file system may be mounted elsewhere later.
    EXPECT_NE(read_file(record).find("\nPath=" + folder.filename().string() + "/clip%20one.mp4\n"), std::string::npos);
    EXPECT_TRUE(names_in(trash / "info").empty());

    fs::remove(*moved);
    fs::remove(record);
    fs::remove_all(folder);
    if (!had_top_trash) {
        fs::remove_all(top_trash);
    }
}

TEST_F(TrashTest, BindMountedClipsFolderUsesTheTrashAtItsMountTop) {
    // The clips folder is another folder of the home's file system mounted in place: one device number,
    // two mounts, and no rename between them. The mount stays in this thread's own mount namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "mounting is not permitted here (" << std::strerror(errno) << ")";
    }
    const std::string uid = std::to_string(getuid());
    // A shared ".Trash" is used only when it is a real folder with the sticky bit, and then
    // through a subfolder named by the user id. In the other rows the trash is ".Trash-<uid>", and
    // an unfit ".Trash" is left in its place.
    struct Case {
        const char* shared_trash;              // what "<top>/.Trash" is before the delete
        fs::path trash;                        // where the clip must go, below the mount top
        std::vector<std::string> top_entries;  // all that lies at the mount top afterwards
    } cases[] = {
        {"none", ".Trash-" + uid, {".Trash-" + uid}},
        {"sticky folder", fs::path(".Trash") / uid, {".Trash"}},
        {"folder without the sticky bit", ".Trash-" + uid, {".Trash", ".Trash-" + uid}},
        {"symlink to a sticky folder", ".Trash-" + uid, {".Trash", ".Trash-" + uid, "sticky"}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shared_trash);
        const fs::path stored = temp / ("elsewhere" + std::to_string(++round));
        const fs::path top = temp / ("home/Videos/Galvony" + std::to_string(round));
        fs::create_directories(stored);
        fs::create_directories(top);
        // Mounted before anything is put into `top`: what was there earlier would be hidden under
        // the mount.
        if (mount(stored.c_str(), top.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            GTEST_SKIP() << "bind mounts are not permitted here (" << std::strerror(errno) << ")";
        }
        if (std::string_view(c.shared_trash) == "sticky folder") {
            fs::create_directory(top / ".Trash");
            // chmod sets the mode exactly, sticky bit included, where a creation mode would be cut
            // by the umask.
            chmod((top / ".Trash").c_str(), 01777);
        } else if (std::string_view(c.shared_trash) == "folder without the sticky bit") {
            fs::create_directory(top / ".Trash");
            chmod((top / ".Trash").c_str(), 0777);
        } else if (std::string_view(c.shared_trash) == "symlink to a sticky folder") {
            fs::create_directory(top / "sticky");
            chmod((top / "sticky").c_str(), 01777);
            fs::create_directory_symlink("sticky", top / ".Trash");
        }
        write_file(top / "clip one.mp4", "bound clip");

        auto moved = galvony::move_to_trash(top / "clip one.mp4", env);
        ASSERT_TRUE(moved) << moved.error().report.text();
        EXPECT_EQ(*moved, top / c.trash / "files/clip one.mp4");
        EXPECT_EQ(read_file(*moved), "bound clip");
        EXPECT_FALSE(fs::exists(top / "clip one.mp4"));
        EXPECT_EQ(names_in(top / c.trash / "files"), std::vector<std::string>{"clip one.mp4"});
        // The path counts from the mount top, so a clip right there is recorded by its encoded
        // name alone, with no slash before it.
        EXPECT_NE(read_file(top / c.trash / "info/clip one.mp4.trashinfo").find("\nPath=clip%20one.mp4\n"),
                  std::string::npos);
        EXPECT_EQ(names_in(top), c.top_entries);
        EXPECT_TRUE(names_in(top / "sticky").empty());
        EXPECT_TRUE(names_in(trash / "info").empty());
        EXPECT_TRUE(names_in(trash / "files").empty());
        // The detach takes the mount out of the tree even if it is still in use, so the folder can
        // be removed afterwards.
        EXPECT_EQ(umount2(top.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
}

TEST_F(TrashTest, AHomeTrashThatIsASymlinkIsFollowedToAFolderOfOursAndNeverBlocksOtherMounts) {
    // Another mount is another folder of this file system bound in place, in this thread's own namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "mounting is not permitted here (" << std::strerror(errno) << ")";
    }
    const std::string uid = std::to_string(getuid());
    struct Case {
        const char* link_to;  // what the home trash links to
        bool followed;        // the clip beside it goes there; else it stays, with this error
        int code;
    } cases[] = {
        {"a folder of ours", true, 0},
        {"a folder of another user", false, EPERM},
        {"a file", false, ENOTDIR},
        {"nothing", false, ENOENT},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link_to);
        const std::string n = std::to_string(++round);
        const fs::path data = temp / ("data " + n);
        const fs::path target = temp / ("kept trash " + n);
        const XdgEnvironment linked{(temp / "home").string(), "", data.string(), ""};
        const std::string_view link_to = c.link_to;
        if (link_to == "a file") {
            write_file(target, "not a folder");
        } else if (link_to != "nothing") {
            fs::create_directory(target);
            chmod(target.c_str(), 0700);
            if (link_to == "a folder of another user" && chown(target.c_str(), 65534, 65534) != 0) {
                GTEST_SKIP() << "cannot give a folder to another user here (" << std::strerror(errno) << ")";
            }
        }
        fs::create_directories(data);
        fs::create_directory_symlink(target, data / "Trash");

        const fs::path clip = make_clip("Videos " + n + "/clip one.mp4", "near clip");
        auto moved = galvony::move_to_trash(clip, linked);
        if (c.followed) {
            ASSERT_TRUE(moved) << moved.error().report.text();
            // The answer is spelled through the link, while the two reads below go to its target
            // and show that the file really arrived there.
            EXPECT_EQ(*moved, data / "Trash/files/clip one.mp4");
            EXPECT_EQ(read_file(target / "files/clip one.mp4"), "near clip");
            EXPECT_NE(read_file(target / "info/clip one.mp4.trashinfo").find("/clip%20one.mp4\n"), std::string::npos);
        } else {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error().code, c.code) << moved.error().report.text();
            EXPECT_NE(moved.error().report.text().find((data / "Trash").string()), std::string::npos)
                << moved.error().report.text();
            EXPECT_EQ(read_file(clip), "near clip");
            // Of the refused rows only the one with another user's folder has a folder here, and
            // nothing may have been created in it.
            if (fs::is_directory(target)) {
                EXPECT_TRUE(names_in(target).empty());
            }
        }
        EXPECT_TRUE(fs::is_symlink(data / "Trash"));

        // A clip on a mount of its own goes to the trash at that mount's top, whatever the home trash is.
        const fs::path stored = temp / ("elsewhere " + n);
        const fs::path top = temp / ("home/Videos/Galvony " + n);
        fs::create_directories(stored);
        fs::create_directories(top);
        if (mount(stored.c_str(), top.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            GTEST_SKIP() << "bind mounts are not permitted here (" << std::strerror(errno) << ")";
        }
        write_file(top / "far clip.mp4", "far clip");
        // Run in every row with the same environment, so a home trash that is refused must not
        // stop a clip that does not need it.
        auto far = galvony::move_to_trash(top / "far clip.mp4", linked);
        ASSERT_TRUE(far) << far.error().report.text();
        EXPECT_EQ(*far, top / (".Trash-" + uid) / "files/far clip.mp4");
        EXPECT_EQ(read_file(*far), "far clip");
        EXPECT_EQ(umount2(top.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
}
