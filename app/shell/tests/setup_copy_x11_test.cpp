// The built program as a setup copy on an X server of the test's own, clicked through the server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "galvony/platform/unique_fd.h"
#include "galvony/testing/process.h"
#include "program_world.h"

namespace galvony {
namespace {

using namespace program_world;

// A starved machine takes its time to start the program and to copy it whole; only a guard against a
// hang.
constexpr auto k_start_patience = 2min;

class SetupCopyTest : public ProgramTest {
protected:
    fs::path setup_copy() const { return root_ / "Downloads/Galvony-Setup"; }
    fs::path install_folder() const { return root_ / "data/Programs/Galvony"; }

    std::unique_ptr<Child> start_setup_copy() {
        place_program(setup_copy());
        const std::string tag = std::to_string(++started_);
        return std::make_unique<Child>(std::vector<std::string>{setup_copy().string()}, environment(), out(tag),
                                       err(tag));
    }

    // Install, clicked where the layout puts it (centred, 18 px above the bottom margin of 32 px) once
    // the server shows it there in its colour.
    bool click_install(pid_t setup) {
        std::optional<xcb_window_t> window;
        int x = 0;
        int y = 0;
        const bool drawn = eventually(
            [&] {
                window = display_->shown_window(setup, "Galvony Setup");
                if (!window) return false;
                const auto [width, height] = display_->size(*window);
                x = width / 2;
                y = height - 50;
                // Left of the label, on the button's own colour.
                return display_->pixel(*window, x - 30, y) == 0xd93f64u;
            },
            k_start_patience);
        if (!drawn) return false;
        const auto clicked =
            testing::run_process({"env", "DISPLAY=" + display_->name(), "xdotool", "mousemove", "--sync", "--window",
                                  std::to_string(*window), std::to_string(x), std::to_string(y), "click", "1"});
        return clicked.exit_code == 0;
    }
};

// A logout or a shutdown sends its quit signal whenever it comes: in the middle of the copy of the
// program, the setup copy ends only once the installer has reported, and leaves no half-written
// program behind.
TEST_F(SetupCopyTest, AQuitSignalDuringTheCopyEndsItOnceTheInstallerHasReported) {
    ASSERT_TRUE(start_display(false));
    fs::create_directories(install_folder());
    const UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(inotify_add_watch(watch.get(), install_folder().c_str(), IN_CREATE), 0);

    auto setup = start_setup_copy();
    ASSERT_GT(setup->pid(), 0);  // never a signal to a pid of -1
    ASSERT_TRUE(click_install(setup->pid()));
    bool created = false;
    const auto deadline = std::chrono::steady_clock::now() + k_start_patience;
    alignas(inotify_event) char buffer[4096];
    while (!created && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{watch.get(), POLLIN, 0};
        if (poll(&readable, 1, 100) != 1) continue;
        const ssize_t got = read(watch.get(), buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len && std::string(event->name) == "Galvony.new") created = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ASSERT_TRUE(created) << testing::read_file(err("1"));
    // Held still in the middle of the copy, so the signal surely lands there.
    ::kill(setup->pid(), SIGSTOP);
    const bool copying = fs::exists(install_folder() / "Galvony.new") && !fs::exists(install_folder() / "Galvony");
    ::kill(setup->pid(), SIGTERM);
    ::kill(setup->pid(), SIGCONT);
    ASSERT_TRUE(copying) << "the copy was over before the test could stop it";

    EXPECT_EQ(setup->wait_for(k_start_patience), 0);
    EXPECT_EQ(setup->end_signal(), 0) << strsignal(setup->end_signal());
    EXPECT_FALSE(fs::exists(install_folder() / "Galvony.new"));
    EXPECT_EQ(testing::run_process({"cmp", setup_copy().string(), (install_folder() / "Galvony").string()}).exit_code,
              0)
        << "the program file is whole";
    EXPECT_TRUE(eventually([&] { return copy_running(); })) << "the installed copy was started";
}

}  // namespace
}  // namespace galvony
