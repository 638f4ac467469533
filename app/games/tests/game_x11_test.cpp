// Detection against real windows: a private Xvfb with openbox keeping the EWMH lists, and small
// window programs standing in for games.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "game.h"

// Runs game detection against live X11 windows on a private display. The suite setup starts Xvfb,
// points DISPLAY at the number it reports, starts openbox and waits until a probe window is
// managed; both processes then serve the whole suite. A test writes a small game list, starts
// window programs through Child and waits until the window list shows them before it calls
// detect_game. That wait matters, because a window not yet listed would look the same as one that
// detection rejected. Expected results are built from the window id a program prints and from its
// process id.
extern char** environ;

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// A program running beside the test: its standard input is a pipe (closing it asks window programs
// to end), its first output line is read on request. Killed and reaped when dropped.
class Child {
public:
    // A failed spawn leaves pid_ at -1, so the destructor signals nothing. The program gets its
    // pipe ends as descriptors 0 and 1 and, when given, extra_fd as descriptor 3.
    explicit Child(const std::vector<std::string>& argv, int extra_fd = -1) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the original pipe descriptors out of the program, while the copies
        // made by dup2 lose the flag and survive. Otherwise the program would hold the write end
        // of its own standard input and never see it close.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (extra_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
        }
        std::vector<char*> args;
        for (const auto& arg : argv) {
            // The pointers borrow the strings in argv, which outlive the spawn call.
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The program has its own copies by now. Keeping the write end of its output open here
        // would hide its exit from read_line, which would then wait out the timeout instead of
        // seeing end of file.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        if (stdin_ >= 0) {
            close(stdin_);
        }
        if (stdout_ >= 0) {
            close(stdout_);
        }
        if (pid_ > 0) {
            // Closing the input was the polite request; the signal ends programs that do not watch
            // their input. The wait blocks until the process is gone and leaves no zombie.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Reads single bytes, so nothing past the line feed is taken and a later call starts at the
    // next line. A timeout, end of file and a read error give nullopt, and the unfinished text is
    // lost.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{stdout_, POLLIN, 0};
            if (poll(&fd, 1, 50) <= 0) {
                continue;
            }
            char c;
            if (read(stdout_, &c, 1) != 1) {
                return std::nullopt;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// xcb_connect returns an object even when connecting failed, and that object needs xcb_disconnect
// too. Failure therefore shows in xcb_connection_has_error, not in a null pointer.
struct XcbDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// True when the window manager lists the window as one of its clients.
bool managed(std::uint32_t id) {
    XcbConnection c(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(c.get())) {
        return false;
    }
    const char* name = "_NET_CLIENT_LIST";
    // The 1 asks for a lookup only: until some client has created the atom the answer is
    // XCB_ATOM_NONE, and no list can exist under that name.
    auto* atom = xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 1, std::strlen(name), name), nullptr);
    if (!atom || atom->atom == XCB_ATOM_NONE) {
        std::free(atom);
        return false;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
    // The limit counts 32-bit units, so up to 65536 window ids are fetched.
    auto* reply = xcb_get_property_reply(
        c.get(), xcb_get_property(c.get(), 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1u << 16), nullptr);
    bool found = false;
    if (reply) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        // The length is in bytes and an id takes four: 12 bytes hold three ids.
        int count = xcb_get_property_value_length(reply) / 4;
        found = std::find(ids, ids + count, id) != ids + count;
    }
    std::free(reply);
    std::free(atom);
    return found;
}

// A window of this very process, which must never count as a game.
class OwnWindow {
public:
    // The window lives as long as this object, since the server destroys a client's windows when
    // its connection closes.
    OwnWindow(std::uint16_t width, std::uint16_t height) : connection_(xcb_connect(nullptr, nullptr)) {
        auto* c = connection_.get();
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        id_ = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const char* name = "_NET_WM_PID";
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
        std::uint32_t pid = static_cast<std::uint32_t>(getpid());
        // Set before mapping, so whoever sees the window appear can already read which process
        // owns it.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id_, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        std::free(atom);
        xcb_map_window(c, id_);
        // Requests wait in a client-side buffer. Nothing later is sent on this connection, so
        // without the flush the window might never appear.
        xcb_flush(c);
    }
    std::uint32_t id() const { return id_; }

private:
    XcbConnection connection_;
    std::uint32_t id_ = 0;
};

class GameDetectionX11 : public ::testing::Test {
protected:
    // Reports no failure itself: an early return leaves display_ empty or wm_ready_ false, and
    // SetUp turns that into a skip or a failed assertion.
    static void SetUpTestSuite() {
        if (!testing::have_env("DISPLAY")) {
            return;
        }
        // A display of our own: a window manager on the shared test display would move and decorate
        // the windows of tests running beside this one.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        // Xvfb picks a free display number and writes it to descriptor 3, a copy of this pipe's
        // write end.
        xvfb_ = new Child({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, fds[1]);
        // Must come before the loop below: with this end still open here, an Xvfb that died
        // without printing would leave read blocked forever.
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            return;
        }
        display_ = ":" + number;
        // Has to precede openbox and the X connections made here: children inherit this
        // environment, and xcb_connect with a null name reads DISPLAY.
        setenv("DISPLAY", display_.c_str(), 1);
        openbox_ = new Child({"openbox", "--sm-disable"});
        // Openbox announces itself before it has loaded its theme and fonts; it is ready once it
        // manages a window.
        OwnWindow probe(100, 100);
        // Sleeps up to 1200 times 25 ms, 30 seconds in all. The probe disappears when this method
        // returns, so the tests do not meet it.
        for (int i = 0; i < 1200 && !managed(probe.id()); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        wm_ready_ = managed(probe.id());
    }
    static void TearDownTestSuite() {
        // The window manager goes first, while its display still exists. After an early return in
        // the setup these pointers are null and deleting them does nothing.
        delete openbox_;
        delete xvfb_;
        openbox_ = nullptr;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        if (!testing::have_env("DISPLAY")) {
            GTEST_SKIP() << "no DISPLAY: run under scripts/test-env";
        }
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        ASSERT_TRUE(wm_ready_) << "openbox did not start";
    }

    // A list naming the fake game's executable, the Steam game's app id and this test program.
    void write_games(const fs::path& path) {
        // Listing this program makes the own-window check meaningful: otherwise its window would
        // be passed over merely for being unknown.
        std::string self = fs::read_symlink("/proc/self/exe").filename().string();
        write_file(path, R"([{"name":"Fake Game","exes":["fakegame"],"steam":[],"id":"1"},)"
                         R"({"name":"Cool Game","exes":[],"steam":["4242"],"id":"2"},)"
                         R"({"name":"Test Itself","exes":[")" +
                             self + R"("],"steam":[],"id":"3"}])");
    }

    std::unique_ptr<GameList> make_list() {
        fs::path path = dir_ / "games.json";
        write_games(path);
        GameListOptions options;
        options.path = [path]() -> Result<fs::path> { return path; };
        options.http = [](std::string_view, std::uint64_t, std::chrono::seconds, HttpTimeLimit) -> Result<std::string> {
            // With downloads failing, the file written above is the source of the games.
            return ErrorReport("no network in this test");
        };
        return std::make_unique<GameList>(std::move(options));
    }

    // Starts a window program and waits until the window manager lists its window.
    std::unique_ptr<Child> start_window(const fs::path& program, int width, int height, bool iconic = false) {
        std::vector<std::string> argv{program.string(), std::to_string(width), std::to_string(height)};
        if (iconic) {
            argv.push_back("iconic");
        }
        auto child = std::make_unique<Child>(argv);
        auto line = child->read_line(5s);
        EXPECT_TRUE(line && line->starts_with("ready ")) << program;
        if (line) {
            // Skips the six characters of the prefix: "ready 4194305" gives 4194305.
            last_window_ = static_cast<std::uint32_t>(std::stoul(line->substr(6)));
            wait_listed(last_window_, !iconic);
        }
        return child;
    }

    // Tries 400 times, 25 ms apart, so for about 10 seconds. A known width is required as well,
    // since a window can be listed before its size is. A timeout records a failure but does not
    // end the test.
    void wait_listed(std::uint32_t id, bool visible) {
        for (int i = 0; i < 400; ++i) {
            for (const auto& window : list_top_level_windows()) {
                if (window.id == id && window.visible == visible && window.width) {
                    return;
                }
            }
            std::this_thread::sleep_for(25ms);
        }
        std::string seen;
        for (const auto& window : list_top_level_windows()) {
            seen += " " + std::to_string(window.id) + (window.visible ? "/visible" : "/hidden") +
                    (window.width ? "/" + std::to_string(*window.width) : "/no size");
        }
        ADD_FAILURE() << "window " << id << " never listed; listed:" << seen;
    }

    // The name coolgame is in no exes list, so the program has to be recognised through manifest
    // 4242 and the folder it names. A real copy puts the running executable's path inside the
    // library.
    fs::path steam_copy() {
        fs::path library = dir_ / "library" / "steamapps";
        fs::create_directories(library / "common" / "Cool Game" / "bin");
        write_file(library / "appmanifest_4242.acf",
                   "\"AppState\"\n{\n\t\"appid\"\t\t\"4242\"\n\t\"installdir\"\t\t\"Cool Game\"\n}\n");
        fs::path program = library / "common" / "Cool Game" / "bin" / "coolgame";
        fs::copy_file(GALVONY_TEST_WINDOW, program);
        return program;
    }

    static inline Child* xvfb_ = nullptr;
    static inline Child* openbox_ = nullptr;
    static inline std::string display_;
    static inline bool wm_ready_ = false;

    TempDir dir_;
    std::uint32_t last_window_ = 0;
};

TEST_F(GameDetectionX11, ListedExecutableIsDetected) {
    auto games = make_list();
    auto game = start_window(GALVONY_FAKE_GAME, 800, 600);
    ProcessCache cache;
    auto found = detect_game(cache, *games);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (DetectedGame{"Fake Game", last_window_, static_cast<std::uint32_t>(game->pid())}));
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(GameDetectionX11, SteamLibraryGameIsDetected) {
    auto games = make_list();
    auto game = start_window(steam_copy(), 640, 480);
    ProcessCache cache;
    auto found = detect_game(cache, *games);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (DetectedGame{"Cool Game", last_window_, static_cast<std::uint32_t>(game->pid())}));
}

// The bar covers 150 x 1080 = 162000 pixels, more than the 200 x 200 = 40000 of the square
// accepted at the end, so its narrow side rules it out and not its area.
TEST_F(GameDetectionX11, SmallHiddenAndOwnWindowsAreNotGames) {
    auto games = make_list();
    auto bar = start_window(GALVONY_FAKE_GAME, 150, 1080);
    auto minimised = start_window(GALVONY_FAKE_GAME, 800, 600, true);
    OwnWindow own(800, 600);
    // Without this wait, finding no game could just mean that the window was not listed yet.
    wait_listed(own.id(), true);

    ProcessCache cache;
    EXPECT_EQ(detect_game(cache, *games), std::nullopt);
    // Only the bar's process had a visible window; the minimised game and this process are not kept.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.contains(static_cast<std::uint32_t>(bar->pid())));

    auto square = start_window(GALVONY_FAKE_GAME, 200, 200);
    auto found = detect_game(cache, *games);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->window, last_window_);
}

// The areas are 786432 and 307200 pixels. The smaller window is on top, so stacking order alone
// would give the wrong answer.
TEST_F(GameDetectionX11, LargerOfTwoGameWindowsWins) {
    auto games = make_list();
    auto large = start_window(steam_copy(), 1024, 768);
    std::uint32_t large_window = last_window_;
    // Mapped later, so it lies above the larger one.
    auto small = start_window(GALVONY_FAKE_GAME, 640, 480);
    ProcessCache cache;
    auto found = detect_game(cache, *games);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (DetectedGame{"Cool Game", large_window, static_cast<std::uint32_t>(large->pid())}));

    // The larger game ends: its process leaves the cache and the other game is found.
    large.reset();
    const DetectedGame remaining{"Fake Game", last_window_, static_cast<std::uint32_t>(small->pid())};
    // The process is gone after the reset, but its window may stay listed for a moment, so
    // detection is repeated for up to 200 x 25 ms, 5 seconds.
    for (int i = 0; i < 200 && detect_game(cache, *games) != remaining; ++i) {
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(detect_game(cache, *games), remaining);
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(GameDetectionX11, WindowsAreListedTopmostFirstAndEqualSizesKeepTheTopmost) {
    auto games = make_list();
    auto first = start_window(GALVONY_FAKE_GAME, 300, 300);
    std::uint32_t lower = last_window_;
    auto second = start_window(GALVONY_FAKE_GAME, 300, 300);
    std::uint32_t upper = last_window_;
    std::vector<std::uint32_t> order;
    for (const auto& window : list_top_level_windows()) {
        // Other windows on the display are ignored; the relative order of these two is what
        // counts.
        if (window.id == lower || window.id == upper) {
            order.push_back(window.id);
            EXPECT_EQ(window.pid, static_cast<std::uint32_t>(window.id == lower ? first->pid() : second->pid()));
            EXPECT_EQ(window.class_name, "TestWindow");
            EXPECT_EQ(window.title, "Test window");
            EXPECT_FALSE(window.helper);
        }
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{upper, lower}));
    ProcessCache cache;
    EXPECT_EQ(detect_game(cache, *games),
              (DetectedGame{"Fake Game", upper, static_cast<std::uint32_t>(second->pid())}));
}

}  // namespace
}  // namespace galvony
