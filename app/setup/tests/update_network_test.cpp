// The update check and download against a fake update site over HTTPS, with a key pair made here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "app_info.h"
#include "fake_update_site.h"
#include "galvony/platform/unique_fd.h"
#include "setup_world.h"
#include "update_worker.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeUpdateSite;
using testing::read_file;
using testing::SetupWorld;

class UpdateSite : public ::testing::Test {
protected:
    UpdateSite() { world_.write_program(world_.program(), "installed"); }

    UpdaterEnvironment env(const fs::path& running) const { return site_.env(running); }

    Result<pid_t> update_to(const std::string& program, const fs::path& running) {
        site_.serve("/update/Galvony-new", FakeReply::ok(program));
        return update_download_run(site_.manifest("99.0.0", FakeUpdateSite::sha256_hex(program)), env(running));
    }

    SetupWorld world_;
    FakeUpdateSite site_{world_};
    const std::string new_program_ = SetupWorld::program_text("new");
    const std::string after_us_ = "--after " + std::to_string(::getpid());
};

TEST_F(UpdateSite, OffersOnlyANewerVersion) {
    site_.publish(site_.manifest("99.0.0", std::string(64, 'a')));
    auto offer = update_check_run(env(world_.program()));
    ASSERT_TRUE(offer) << offer.error().text();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->version, "99.0.0");
    EXPECT_EQ(site_.requests_for("/update/latest.json"), 1u);

    site_.publish(site_.manifest(app_version(), std::string(64, 'a')));
    offer = update_check_run(env(world_.program()));
    ASSERT_TRUE(offer) << offer.error().text();
    EXPECT_FALSE(offer->has_value());
}

TEST_F(UpdateSite, ABadManifestIsNeverOffered) {
    struct Case {
        const char* what;
        FakeReply reply;
        const char* first_message;
    };
    const Case cases[] = {
        {"missing", FakeUpdateSite::not_found(), "could not check for updates"},
        {"not json", FakeReply::ok("<html>"), "bad update information"},
        {"no signature", FakeReply::ok(R"({"version":"9.0.0","url":"u","sha256":"h"})"), "bad update information"},
        {"too large", FakeReply::ok(std::string(65537, ' ')), "could not check for updates"},
    };
    for (const auto& c : cases) {
        site_.serve("/update/latest.json", c.reply);
        auto offer = update_check_run(env(world_.program()));
        ASSERT_FALSE(offer) << c.what;
        EXPECT_EQ(offer.error().messages().front(), c.first_message) << c.what;
        EXPECT_GE(offer.error().messages().size(), 2u) << c.what;
    }
    auto tampered = site_.manifest("99.0.0", std::string(64, 'a'));
    tampered.version = "99.0.1";
    site_.publish(tampered);
    auto offer = update_check_run(env(world_.program()));
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().messages().front(), "update signature does not match");
}

TEST_F(UpdateSite, DownloadReplacesTheProgramAndStartsIt) {
    const std::string old_program = read_file(world_.program());
    site_.serve("/update/Galvony-new", FakeReply::ok(new_program_));
    auto started =
        update_download_run(site_.manifest("99.0.0", FakeUpdateSite::sha256_hex(new_program_)), env(world_.program()));
    ASSERT_TRUE(started) << started.error().text();

    EXPECT_EQ(read_file(world_.program()), new_program_);
    EXPECT_EQ(read_file(world_.folder() / "Galvony.old"), old_program);
    EXPECT_EQ(SetupWorld::wait_for_start(world_.folder(), "new"), after_us_);
}

TEST_F(UpdateSite, ANewProgramThatCannotRunHereIsPutBack) {
    // This process stands for the installed copy: it is known by the file it holds open, as the real
    // program is by the file it runs, whatever name that file has by now.
    UniqueFd held(::open(world_.program().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    const fs::path running = "/proc/self/fd/" + std::to_string(held.get());
    const std::string old_program = read_file(world_.program());

    std::string random_bytes(1 << 20, '\0');
    std::mt19937 bits(7);
    for (char& c : random_bytes) c = static_cast<char>(bits());
    struct Case {
        const char* what;
        std::string program;
        const char* cause;
    };
    const Case cases[] = {
        {"not a program", random_bytes, "Exec format error (0x00000008)"},
        {"missing its interpreter", "#!/nonexistent/sh\n", "No such file or directory (0x00000002)"},
        {"ends at once", "#!/bin/sh\nexit 3\n", "it ended at once with exit status 3"},
        {"crashes at once", "#!/bin/sh\nkill -SEGV $$\n", "it was ended at once by signal 11"},
    };
    for (const auto& c : cases) {
        auto started = update_to(c.program, running);
        ASSERT_FALSE(started) << c.what;
        const auto& messages = started.error().messages();
        ASSERT_GE(messages.size(), 3u) << c.what;
        EXPECT_EQ(messages[0], "the update was undone") << c.what;
        EXPECT_EQ(messages[1], "could not start the new version") << c.what;
        EXPECT_EQ(messages.back(), c.cause) << c.what;
        EXPECT_EQ(read_file(world_.program()), old_program) << c.what;
        EXPECT_FALSE(fs::exists(world_.folder() / "Galvony.old")) << c.what;
        EXPECT_FALSE(fs::exists(world_.folder() / "Galvony.new")) << c.what;
        EXPECT_TRUE(is_installed_copy(env(running).setup)) << c.what;
    }

    // Still the installed copy, it can take the next update.
    auto started = update_to(new_program_, running);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(SetupWorld::wait_for_start(world_.folder(), "new"), after_us_);
    EXPECT_EQ(read_file(world_.folder() / "Galvony.old"), old_program);
}

TEST_F(UpdateSite, AFaultyDownloadLeavesTheInstallationUntouched) {
    const std::string old_program = read_file(world_.program());
    std::string upper = FakeUpdateSite::sha256_hex(new_program_);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    FakeReply truncated = FakeReply::ok(new_program_);
    truncated.close_after = 60;  // the headers and a few bytes, then the connection drops
    FakeReply changed = FakeReply::ok(new_program_);
    changed.body.back() ^= 1;
    struct Case {
        const char* what;
        FakeReply reply;
        const char* first_message;
    };
    const Case cases[] = {
        {"missing", FakeUpdateSite::not_found(), "download failed"},
        {"truncated", truncated, "download failed"},
        {"one byte changed", changed, "download does not match the update"},
    };
    for (const auto& c : cases) {
        site_.serve("/update/Galvony-new", c.reply);
        auto started = update_download_run(site_.manifest("99.0.0", upper), env(world_.program()));
        ASSERT_FALSE(started) << c.what;
        EXPECT_EQ(started.error().messages().front(), c.first_message) << c.what;
        EXPECT_EQ(read_file(world_.program()), old_program) << c.what;
        EXPECT_FALSE(fs::exists(world_.folder() / "Galvony.new")) << c.what;
        EXPECT_FALSE(fs::exists(world_.folder() / "Galvony.old")) << c.what;
    }
}

TEST_F(UpdateSite, OnlyTheInstalledCopyUpdatesItself) {
    site_.serve("/update/Galvony-new", FakeReply::ok(new_program_));
    auto started = update_download_run(site_.manifest("99.0.0", FakeUpdateSite::sha256_hex(new_program_)),
                                       env(world_.setup_copy()));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "only the installed app can update itself");
    EXPECT_EQ(site_.requests_for("/update/Galvony-new"), 0u);
}

}  // namespace
}  // namespace galvony
