/*
 * Checks the routes by which reveal_file shows a file: through a file manager on the D-Bus session
 * bus, by opening the folder, or not at all. A fake file manager records the URIs it receives, and
 * a small script stands in for the opener and writes its argument to a file in the scratch folder.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "galvony/platform/shell.h"
#include "galvony/testing/fake_file_manager.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"

namespace fs = std::filesystem;
using galvony::testing::FakeFileManager;
using galvony::testing::read_file;
using galvony::testing::TempDir;
using galvony::testing::write_file;

namespace {

// Records the folder the fallback opens.
fs::path make_recording_opener(const TempDir& temp) {
    fs::path script = temp / "opener";
    // The script writes to a temporary name and renames it, so a waiting test cannot read a
    // half-written "opened".
    write_file(script,
               "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened.tmp\"\n"
               "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Polls up to 500 times at 10 ms, about five seconds, and gives an empty string if the file does
// not appear.
std::string wait_for_file(const fs::path& path) {
    for (int i = 0; i < 500 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(path) ? read_file(path) : "";
}

}  // namespace

TEST(RevealFile, FileManagerShowsTheFileAsAFileUri) {
    if (!galvony::testing::have_env("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "needs the D-Bus session of scripts/test-env";
    }
    FakeFileManager manager;
    ASSERT_TRUE(manager.owned());
    TempDir temp;
    galvony::ShellOptions options;
    options.opener = make_recording_opener(temp).string();
    options.file_manager_service = manager.name();

    // The space, '#', '%' and 'é' each need escaping in a URI: %20, %23, %25 and the two bytes
    // %C3%A9.
    fs::path clip = temp / "Game #1 100% é.mp4";
    write_file(clip, "x");
    EXPECT_EQ(galvony::reveal_file(clip, options), galvony::RevealRoute::FileManager);
    ASSERT_EQ(manager.shown().size(), 1u);
    // The scratch folder's own name may need escaping too: GLib's URI of it, as a file manager reads it.
    gchar* folder = g_filename_to_uri(temp.path().c_str(), nullptr, nullptr);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(manager.shown()[0], std::string(folder) + "/Game%20%231%20100%25%20%C3%A9.mp4");
    g_free(folder);
    // The opener must stay unused once the file manager has answered.
    EXPECT_FALSE(fs::exists(temp / "opened"));
}

TEST(RevealFile, WithoutAFileManagerTheFolderIsOpened) {
    if (!galvony::testing::have_env("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "needs the D-Bus session of scripts/test-env";
    }
    TempDir temp;
    galvony::ShellOptions options;
    options.opener = make_recording_opener(temp).string();
    // A bus name that nobody owns forces the fallback.
    options.file_manager_service = "org.galvony.NoFileManagerHere";
    fs::create_directories(temp / "clips");

    // Only the folder exists; a.mp4 is never created.
    EXPECT_EQ(galvony::reveal_file(temp / "clips/a.mp4", options), galvony::RevealRoute::Folder);
    // The opener is a separate process that may still be running, hence the wait.
    EXPECT_EQ(wait_for_file(temp / "opened"), (temp / "clips").string());

    // With neither a file manager nor a working opener, the result says that nothing was shown.
    options.opener = "/nonexistent/opener";
    EXPECT_EQ(galvony::reveal_file(temp / "clips/a.mp4", options), galvony::RevealRoute::Nothing);
}
