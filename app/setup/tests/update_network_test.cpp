// The update check and download against a fake update site over HTTPS, with a key pair made here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "app_info.h"
#include "fake_update_site.h"
#include "galvony/platform/instance.h"
#include "galvony/platform/process.h"
#include "galvony/platform/unique_fd.h"
#include "galvony/testing/eventually.h"
#include "setup_world.h"
#include "update_watch.h"
#include "update_worker.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeUpdateSite;
using testing::read_file;
using testing::SetupWorld;
using testing::write_file;

class UpdateSite : public ::testing::Test {
protected:
    UpdateSite() { world_.write_program(world_.program(), "installed"); }

    void SetUp() override { ASSERT_NE(old_copy_->pid(), 0u); }

    // The environment of the copy that updates, the stand-in old copy standing for this process.
    UpdaterEnvironment env(const fs::path& running) const {
        UpdaterEnvironment env = site_.env(running);
        env.own_pid = old_copy_->pid();
        return env;
    }

    Result<void> update_to(const std::string& program, const fs::path& running) {
        site_.serve("/update/Galvony-new", FakeReply::ok(program));
        return update_download_run(site_.manifest("99.0.0", FakeUpdateSite::sha256_hex(program)), env(running));
    }

    std::string after_old_copy() const { return "--after " + std::to_string(old_copy_->pid()); }

    // A running copy quits after a hand-over; the next update is another copy's.
    void quit_old_copy() { old_copy_->quit(); }
    void next_old_copy() { old_copy_ = std::make_unique<testing::StandInCopy>(); }

    // What a watcher left beside the program when it undid an update after the old copy ended.
    std::optional<std::string> undone_note() const { return take_update_undone_note(world_.program()); }

    SetupWorld world_;
    FakeUpdateSite site_{world_};
    std::unique_ptr<testing::StandInCopy> old_copy_ = std::make_unique<testing::StandInCopy>();
    const std::string new_program_ = SetupWorld::program_text("new");
};

// Whether `done` holds within ten seconds.
bool eventually(const std::function<bool()>& done) { return testing::eventually(done, 10s); }

bool wait_until_gone(const fs::path& path) {
    return eventually([&] { return !fs::exists(path); });
}

// Whether a watcher of `program` still runs: it decides what follows an update and then leaves.
bool watcher_runs(const fs::path& program) {
    const std::string watcher = fs::path(GALVONY_UPDATE_WATCHER).filename().string();
    for (const ProcessInfo& process : process_snapshot()) {
        if (process.image_name != watcher) continue;
        std::ifstream cmdline("/proc/" + std::to_string(process.pid) + "/cmdline", std::ios::binary);
        const std::string arguments{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
        if (arguments.find(program.string()) != std::string::npos) return true;
    }
    return false;
}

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

TEST_F(UpdateSite, DownloadReplacesTheProgramAndHandsOverToIt) {
    const std::string old_program = read_file(world_.program());
    // Left by an earlier update that was undone; it says nothing of this one.
    write_file(world_.folder() / "Galvony.undone", "the update was undone: an earlier one");
    site_.serve("/update/Galvony-new", FakeReply::ok(new_program_));
    auto started =
        update_download_run(site_.manifest("99.0.0", FakeUpdateSite::sha256_hex(new_program_)), env(world_.program()));
    ASSERT_TRUE(started) << started.error().text();

    EXPECT_EQ(read_file(world_.program()), new_program_);
    EXPECT_EQ(SetupWorld::wait_for_start(world_.folder(), "new"), after_old_copy());
    // The new copy waits for the old one; the old program stands by until the new one is up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_file(world_.folder() / "Galvony.old"), old_program);

    quit_old_copy();
    ASSERT_TRUE(wait_until_gone(world_.folder() / "Galvony.old"));
    // Up, the new version stays; the watcher undoes nothing and starts nothing more.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_file(world_.program()), new_program_);
    EXPECT_FALSE(undone_note());
    EXPECT_FALSE(fs::exists(world_.folder() / "started.installed"));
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
        // The old copy still runs and says so itself: nothing is left for a next start.
        EXPECT_FALSE(undone_note()) << c.what;
        EXPECT_FALSE(fs::exists(world_.folder() / "started.installed")) << c.what;
    }

    // Still the installed copy, it can take the next update.
    auto started = update_to(new_program_, running);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(SetupWorld::wait_for_start(world_.folder(), "new"), after_old_copy());
    EXPECT_EQ(read_file(world_.folder() / "Galvony.old"), old_program);
}

// The real new copy first waits for the old one to end; whatever then ends its start before it is
// up happens after the old copy has gone. The old program comes back, is started, and says why.
TEST_F(UpdateSite, ANewVersionThatFailsAfterTheHandOverIsUndone) {
    const std::string old_program = read_file(world_.program());
    struct Case {
        const char* what;
        std::string then;
        const char* cause;
    };
    const Case cases[] = {
        {"exits 1", "exit 1", "it ended before it was up with exit status 1"},
        // As a second start leaves, but with no other copy running: a fault of its own.
        {"exits 0", "exit 0", "it ended before it was up with exit status 0"},
        {"crashes", "kill -SEGV $$", "it was ended before it was up by signal 11"},
        {"hangs without coming up", "exec sleep 600", "it was not up within 3 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        next_old_copy();
        // A note of an earlier update gives way to this one's.
        write_file(world_.folder() / "Galvony.undone", "the update was undone: an earlier one");
        const std::string program = SetupWorld::failing_program_text(c.then);
        auto started = update_to(program, world_.program());
        ASSERT_TRUE(started) << started.error().text();
        EXPECT_EQ(read_file(world_.program()), program);
        EXPECT_TRUE(fs::exists(world_.folder() / "Galvony.old"));

        quit_old_copy();
        // The old program is started again, without arguments, as the launcher starts it.
        EXPECT_EQ(SetupWorld::wait_for_start(world_.folder(), "installed"), "");
        EXPECT_EQ(read_file(world_.program()), old_program);
        EXPECT_FALSE(fs::exists(world_.folder() / "Galvony.old"));
        EXPECT_EQ(undone_note(), std::string("the update was undone: could not start the new version: ") + c.cause);
        EXPECT_FALSE(undone_note()) << "read once";
        fs::remove(world_.folder() / "started.installed");
    }
}

// A copy the user started while the update failed is the copy that runs: once it quits, the watcher
// must not start the old version behind the user's back.
TEST_F(UpdateSite, AnUndoStartsNothingWhileAnotherCopyRuns) {
    const std::string old_program = read_file(world_.program());
    auto started = update_to(SetupWorld::failing_program_text("exit 1"), world_.program());
    ASSERT_TRUE(started) << started.error().text();
    auto runtime = instance_folder();
    ASSERT_TRUE(runtime) << runtime.error().text();
    auto claim = instance_claim(*runtime);
    ASSERT_TRUE(claim && claim->guard);
    quit_old_copy();

    ASSERT_TRUE(eventually([&] { return fs::exists(world_.folder() / "Galvony.undone"); }));
    ASSERT_TRUE(eventually([&] { return read_file(world_.program()) == old_program; }));
    // The watcher decides once the old copy has ended; the user's copy still runs until it has left.
    ASSERT_TRUE(eventually([&] { return !watcher_runs(world_.program()); })) << "the watcher waits on";
    claim->guard.reset();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(fs::exists(world_.folder() / "started.installed"));
}

// The real new copy waits at most 30 s for the old one; if another copy still runs then, it leaves
// with status 0 as a second start does. That is no fault of the new version: the update stands, and
// the new program starts again once no other copy runs.
TEST_F(UpdateSite, ANewCopyThatLeftForAnotherStillRunningStartsAgain) {
    // Started with "--after", it waits for that process (4 s at most here), finds another copy
    // running, as each case arranges, and leaves; started again without it, it comes up and runs on.
    const std::string program =
        "#!/bin/sh\n"
        "dir=\"$(dirname \"$0\")\"\n"
        "printf '%s' \"$*\" > \"$dir/started.new.tmp\" && mv \"$dir/started.new.tmp\" \"$dir/started.new\"\n"
        "if [ \"$1\" = --after ]; then\n"
        "n=0\nwhile kill -0 \"$2\" 2>/dev/null && [ $n -lt 40 ]; do sleep 0.1; n=$((n + 1)); done\n"
        ": > \"$dir/left\"\nexit 0\nfi\n"
        "printf '%s' $$ > \"$dir/up.tmp\" && mv \"$dir/up.tmp\" \"$dir/up\"\n"
        "rm -f \"$dir/Galvony.old\"\nexec sleep 600\n";
    const fs::path folder = world_.folder();
    struct Case {
        const char* what;
        // Else the old copy quits at once and a copy started elsewhere holds the instance lock.
        bool old_copy_outlives_the_wait;
    };
    for (const Case c : {Case{"the old copy outlives the new copy's wait", true},
                         Case{"another copy holds the instance lock", false}}) {
        SCOPED_TRACE(c.what);
        next_old_copy();
        auto started = update_to(program, world_.program());
        ASSERT_TRUE(started) << started.error().text();
        EXPECT_EQ(SetupWorld::wait_for_start(folder, "new"), after_old_copy());
        fs::remove(folder / "started.new");
        std::unique_ptr<InstanceGuard> other_copy;
        if (!c.old_copy_outlives_the_wait) {
            auto runtime = instance_folder();
            ASSERT_TRUE(runtime) << runtime.error().text();
            auto claim = instance_claim(*runtime);
            ASSERT_TRUE(claim && claim->guard);
            other_copy = std::move(claim->guard);
            quit_old_copy();
        }
        ASSERT_TRUE(eventually([&] { return fs::exists(folder / "left"); }));

        // While the other copy runs nothing is undone, and the new program waits its turn.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(read_file(world_.program()), program);
        EXPECT_TRUE(fs::exists(folder / "Galvony.old"));
        EXPECT_FALSE(fs::exists(folder / "Galvony.undone"));
        EXPECT_FALSE(fs::exists(folder / "started.new"));

        quit_old_copy();
        other_copy.reset();
        EXPECT_EQ(SetupWorld::wait_for_start(folder, "new"), "");
        ASSERT_TRUE(wait_until_gone(folder / "Galvony.old"));
        EXPECT_EQ(read_file(world_.program()), program);
        EXPECT_FALSE(undone_note());
        EXPECT_FALSE(fs::exists(folder / "started.installed"));
        // The new version runs at the end.
        ASSERT_TRUE(eventually([&] { return fs::exists(folder / "up"); }));
        const pid_t up = static_cast<pid_t>(std::stol(read_file(folder / "up")));
        EXPECT_EQ(::kill(up, 0), 0);
        ::kill(up, SIGKILL);
        for (const char* marker : {"started.new", "left", "up"}) fs::remove(folder / marker);
    }
}

// The watcher is the running program itself; here the built program plays the old copy's part.
TEST_F(UpdateSite, TheProgramItselfWatchesTheNewCopy) {
    const std::string old_program = read_file(world_.program());
    auto as_program = [&](const std::string& program) {
        site_.serve("/update/Galvony-new", FakeReply::ok(program));
        UpdaterEnvironment updater = env(world_.program());
        updater.watcher = GALVONY_PROGRAM;
        return update_download_run(site_.manifest("99.0.0", FakeUpdateSite::sha256_hex(program)), updater);
    };

    auto at_once = as_program("#!/bin/sh\nexit 3\n");
    ASSERT_FALSE(at_once);
    EXPECT_EQ(at_once.error().text(),
              "the update was undone: could not start the new version: it ended at once with exit status 3");
    EXPECT_EQ(read_file(world_.program()), old_program);

    auto later = as_program(SetupWorld::failing_program_text("exit 1"));
    ASSERT_TRUE(later) << later.error().text();
    quit_old_copy();
    EXPECT_EQ(SetupWorld::wait_for_start(world_.folder(), "installed"), "");
    EXPECT_EQ(read_file(world_.program()), old_program);
    EXPECT_EQ(undone_note(),
              "the update was undone: could not start the new version: it ended before it was up with exit status 1");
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

// On a slow link the program file may rightly take far longer than its time-out: its download alone is held
// only to the transport's floor rate. The manifest, small, is held to its time-out as a whole.
TEST_F(UpdateSite, OnlyTheProgramFileIsFetchedAsABigTransfer) {
    site_.publish(site_.manifest("99.0.0", std::string(64, 'a')));
    site_.serve("/update/Galvony-new", FakeReply::ok(new_program_));
    UpdaterEnvironment watched = env(world_.program());
    std::map<std::string, HttpTimeLimit> limits;
    watched.http = [&limits, fetch = watched.http](std::string_view url, std::uint64_t max_body_bytes,
                                                   std::chrono::seconds timeout, HttpTimeLimit limit) {
        limits[std::string(url.substr(url.rfind('/')))] = limit;
        return fetch(url, max_body_bytes, timeout, limit);
    };
    auto offer = update_check_run(watched);
    ASSERT_TRUE(offer && offer->has_value());
    // The hash offered is not the program's: the download is checked and goes no further.
    auto started = update_download_run(**offer, watched);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "download does not match the update");
    EXPECT_EQ(limits, (std::map<std::string, HttpTimeLimit>{{"/latest.json", HttpTimeLimit::whole_exchange},
                                                            {"/Galvony-new", HttpTimeLimit::floor_rate}}));
}

// A setup copy installing into the folder at that moment keeps the update out: the update says so and
// leaves the installation as it is.
TEST_F(UpdateSite, AnInstallationThatRunsKeepsTheUpdateOut) {
    const std::string old_program = read_file(world_.program());
    auto installing = InstallLock::take(world_.folder());
    ASSERT_TRUE(installing) << installing.error().text();
    auto started = update_to(new_program_, world_.program());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(),
              "Another installation of Galvony is running. Wait for it to finish and try again.");
    EXPECT_EQ(read_file(world_.program()), old_program);
    EXPECT_FALSE(fs::exists(world_.folder() / "Galvony.new"));
    EXPECT_FALSE(fs::exists(world_.folder() / "Galvony.old"));
    EXPECT_FALSE(fs::exists(world_.folder() / "started.new"));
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
