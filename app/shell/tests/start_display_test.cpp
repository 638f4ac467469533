// The start and its X display: none at all, one that still settles, one that goes at any point of
// the start (a session ending at logout as the program starts at login), for the program, the
// uninstaller's question and the setup copy.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "galvony/platform/unique_fd.h"
#include "galvony/testing/temp_dir.h"
#include "program_world.h"

namespace galvony {
namespace {

using namespace program_world;

// A display of the test's own in front of a real X server. It goes away, hanging up on every
// connection it had, at a chosen point of the program's start, as a server ending at logout does:
// when the `connection`th connection arrives (`answers` 0), or right after the server has sent that
// connection its `answers`th answer (the setup reply, then each reply or error; events do not count).
// With `connection` 0 it stays, and counts what each connection was answered.
class ShortLivedDisplay {
public:
    ShortLivedDisplay(const std::string& server, int connection, int answers = 0)
        : name_(Display::free_name()),
          socket_path_(socket_of(name_)),
          server_path_(socket_of(server)),
          connection_(connection),
          answers_until_gone_(answers) {
        sockaddr_un address = address_of(socket_path_);
        listener_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ok_ = bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener_.get(), 16) == 0;
        if (ok_) acceptor_ = std::thread([this] { serve(); });
    }
    ~ShortLivedDisplay() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        cut();
        for (auto& pump : pumps_) pump.join();
        ::unlink(socket_path_.c_str());
    }
    ShortLivedDisplay(const ShortLivedDisplay&) = delete;
    ShortLivedDisplay& operator=(const ShortLivedDisplay&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // The answers the watched connection has had so far.
    int answers_sent() const { return answers_of(connection_); }
    // The answers the `connection`th connection has had so far (0 for one that never came).
    int answers_of(int connection) const {
        return connection >= 1 && connection <= k_counted ? answers_[connection - 1].load() : 0;
    }
    // The connections that came so far.
    int connections() const { return accepted_; }

private:
    static std::string socket_of(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }

    static sockaddr_un address_of(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return address;
    }

    void serve() {
        while (!stop_) {
            pollfd incoming{listener_.get(), POLLIN, 0};
            if (poll(&incoming, 1, 50) != 1) continue;
            UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) continue;
            const int accepted = ++accepted_;
            if (accepted == connection_ && answers_until_gone_ == 0) {
                go_away();
                // Hung up once it has asked, so that the client meets the going as a closed
                // connection and not, by the timing of its write, as a broken pipe.
                pollfd asked{client.get(), POLLIN, 0};
                char request[64];
                if (poll(&asked, 1, 10000) == 1) static_cast<void>(read(client.get(), request, sizeof request));
            }
            // Gone: whoever comes now is hung up on.
            if (gone_) continue;
            UniqueFd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_un address = address_of(server_path_);
            if (connect(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
            const int a = client.get();
            const int b = server.get();
            const std::lock_guard lock(mutex_);
            // Went meanwhile: a link added now would never be cut.
            if (gone_) continue;
            links_.emplace_back(std::move(client), std::move(server));
            pumps_.emplace_back([this, a, b, accepted] { pump(a, b, accepted); });
        }
    }

    // Both ways until either side ends. The server's side is passed on a whole message at a time and
    // its answers counted, so that the display can go right after a given answer of the watched
    // connection.
    void pump(int client, int server, int connection) {
        const bool watched = connection == connection_;
        std::atomic<int> ignored{0};
        std::atomic<int>& answered = connection <= k_counted ? answers_[connection - 1] : ignored;
        char bytes[65536];
        std::string held;
        char order = 0;
        bool set_up = false;
        for (;;) {
            pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(ends, 2, -1) < 0) break;
            if (ends[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = read(client, bytes, sizeof bytes);
                if (got <= 0 || !write_all(server, bytes, static_cast<std::size_t>(got))) break;
                // A client's first byte is its byte order, which the server answers in.
                if (order == 0) order = bytes[0];
            }
            if (ends[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = read(server, bytes, sizeof bytes);
                if (got <= 0) break;
                held.append(bytes, static_cast<std::size_t>(got));
                bool passed = true;
                for (std::size_t size; passed && (size = whole_message(held, set_up, order)) > 0;) {
                    const bool answer = !set_up || held[0] == 0 || held[0] == 1;
                    set_up = true;
                    passed = write_all(client, held.data(), size);
                    held.erase(0, size);
                    if (passed && answer && ++answered == answers_until_gone_ && watched) {
                        go_away();
                        return;
                    }
                }
                if (!passed) break;
            }
        }
        shutdown(client, SHUT_RDWR);
        shutdown(server, SHUT_RDWR);
    }

    // The size of the first message in `bytes` once it is all there, else 0: the setup reply's
    // length is in its header, a reply's or a generic event's after 32 bytes, the rest are 32 bytes.
    static std::size_t whole_message(const std::string& bytes, bool set_up, char order) {
        auto number = [&](std::size_t at, int size) {
            std::uint32_t value = 0;
            for (int i = 0; i < size; ++i) {
                const auto byte = static_cast<std::uint8_t>(bytes[at + (order == 'B' ? i : size - 1 - i)]);
                value = value << 8 | byte;
            }
            return std::size_t{value};
        };
        std::size_t size = 0;
        if (!set_up) {
            if (bytes.size() < 8) return 0;
            size = 8 + 4 * number(6, 2);
        } else {
            if (bytes.size() < 32) return 0;
            const auto type = static_cast<std::uint8_t>(bytes[0]);
            size = 32 + (type == 1 || (type & 0x7f) == XCB_GE_GENERIC ? 4 * number(4, 4) : 0);
        }
        return bytes.size() >= size ? size : 0;
    }

    static bool write_all(int fd, const char* bytes, std::size_t size) {
        while (size > 0) {
            const ssize_t put = send(fd, bytes, size, MSG_NOSIGNAL);
            if (put <= 0) return false;
            bytes += put;
            size -= static_cast<std::size_t>(put);
        }
        return true;
    }

    // No more connections, and those it had are hung up on.
    void go_away() {
        gone_ = true;
        ::unlink(socket_path_.c_str());
        cut();
    }

    // The pumps see both ends close and stop; the descriptors stay open until they have.
    void cut() {
        const std::lock_guard lock(mutex_);
        for (auto& [client, server] : links_) {
            shutdown(client.get(), SHUT_RDWR);
            shutdown(server.get(), SHUT_RDWR);
        }
    }

    std::string name_;
    std::string socket_path_;
    std::string server_path_;
    // Connections whose answers are counted; a start makes a handful.
    static constexpr int k_counted = 32;

    int connection_;
    int answers_until_gone_;
    UniqueFd listener_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gone_{false};
    std::atomic<int> accepted_{0};
    std::array<std::atomic<int>, k_counted> answers_{};
    std::mutex mutex_;  // guards links_ and pumps_ while the acceptor runs
    std::vector<std::pair<UniqueFd, UniqueFd>> links_;
    std::vector<std::thread> pumps_;
    std::thread acceptor_;
};

// A failed start says why on standard error and ends with a code that says it failed.
TEST_F(ProgramTest, WithoutADisplayTheErrorGoesToStandardErrorAndTheStartFails) {
    // A display with no server behind it.
    const std::string unused = Display::free_name();
    // A server that answers, with one screen only.
    ASSERT_TRUE(start_display(false));
    const std::string no_such_screen = display_->name() + ".5";
    const std::pair<std::vector<std::string>, std::string> environments[] = {
        {{}, "DISPLAY is not set"},
        // After a few seconds of asking.
        {{"DISPLAY=" + unused}, "cannot connect to the X server at " + unused + ": the connection failed (0x00000001)"},
        {{"DISPLAY=" + no_such_screen},
         "cannot connect to the X server at " + no_such_screen + ": the display has no such screen (0x00000006)"},
    };
    for (const auto& [extra, cause] : environments) {
        SCOPED_TRACE(extra.empty() ? "no DISPLAY" : extra[0]);
        std::vector<std::string> env = environment(false);
        env.insert(env.end(), extra.begin(), extra.end());
        const std::string tag = std::to_string(++started_);
        Child program({GALVONY_PROGRAM}, env, out(tag), err(tag));
        EXPECT_EQ(program.wait_for(k_patience), 1);
        EXPECT_EQ(testing::read_file(err(tag)),
                  "Galvony could not start.\n\ncannot create the main window: no X "
                  "display to show it on: " +
                      cause + "\n");
        EXPECT_FALSE(copy_running());
    }
}

// "--uninstall" with no display to ask on is a failed start, and uninstalls nothing.
TEST_F(ProgramTest, UninstallWithoutADisplayFailsAndKeepsTheInstallation) {
    const fs::path program = root_ / "data/Programs/Galvony/Galvony";
    const std::vector<fs::path> installed = {program, root_ / "data/Programs/Galvony.uninstall",
                                             root_ / "config/autostart/Galvony.desktop",
                                             root_ / "data/applications/Galvony.desktop"};
    for (const fs::path& file : installed) {
        fs::create_directories(file.parent_path());
        testing::write_file(file, "installed");
    }
    const std::string unused = Display::free_name();
    const std::pair<std::vector<std::string>, std::string> environments[] = {
        {{}, "DISPLAY is not set"},
        {{"DISPLAY=" + unused}, "cannot connect to the X server at " + unused + ": the connection failed (0x00000001)"},
    };
    for (const auto& [extra, cause] : environments) {
        SCOPED_TRACE(extra.empty() ? "no DISPLAY" : extra[0]);
        std::vector<std::string> env = environment(false);
        env.insert(env.end(), extra.begin(), extra.end());
        const std::string tag = std::to_string(++started_);
        Child uninstall({GALVONY_PROGRAM, "--uninstall"}, env, out(tag), err(tag));
        EXPECT_EQ(uninstall.wait_for(k_patience), 1);
        EXPECT_EQ(
            testing::read_file(err(tag)),
            "Galvony could not start.\n\ncannot ask whether to uninstall: no X display to ask on: " + cause + "\n");
        for (const fs::path& file : installed) EXPECT_TRUE(fs::exists(file)) << file;
    }
}

// Starts on a display that goes at a chosen point, through a ShortLivedDisplay in front of the test's
// own X server.
class DisplayGoesTest : public ProgramTest {
protected:
    // The program asks the display on a connection of its own before Qt makes its connection.
    static constexpr int k_qt_connection = 2;

    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_TRUE(start_display(false));
    }

    // What a start on `display` wrote on standard error once the display went. The start failed:
    // code 1, no signal, no copy left running.
    std::string failed_start(const std::vector<std::string>& argv, const ShortLivedDisplay& display) {
        EXPECT_TRUE(display.ok());
        std::vector<std::string> env = environment(false);
        env.push_back("DISPLAY=" + display.name());
        const std::string tag = std::to_string(++started_);
        Child program(argv, env, out(tag), err(tag));
        const auto code = program.wait_for(k_patience);
        EXPECT_EQ(program.end_signal(), 0) << strsignal(program.end_signal());
        EXPECT_EQ(code, 1);
        EXPECT_FALSE(copy_running());
        return testing::read_file(err(tag));
    }

    // The start-up error that names the display's going, around `context`, after what the libraries
    // may have said.
    static std::string display_went(const std::string& display, const std::string& context = "") {
        return "Galvony could not start.\n\n" + context + "the X display went away: the X server at " + display +
               " closed the connection\n";
    }

    // The answers Qt's connection has had by the time the start is up: its window `title` shows.
    int answers_of_a_whole_start(const std::vector<std::string>& argv, const std::string& title) {
        ShortLivedDisplay display(display_->name(), k_qt_connection, std::numeric_limits<int>::max());
        std::vector<std::string> env = environment(false);
        env.push_back("DISPLAY=" + display.name());
        const std::string tag = std::to_string(++started_);
        Child program(argv, env, out(tag), err(tag));
        const bool up = eventually([&] { return display_->shown_window(program.pid(), title).has_value(); });
        EXPECT_TRUE(up) << testing::read_file(err(tag));
        const int answers = display.answers_sent();
        program.kill_now(SIGKILL);
        return up ? answers : 0;
    }

    // The display goes after each of `starts` answers spread over the first nine tenths of a whole
    // start (the rest may already be after it): each start fails with the start-up error, which
    // names the display's going around `context`.
    void expect_the_display_going_fails_the_start(const std::vector<std::string>& argv, const std::string& title,
                                                  int starts, const std::string& context = "") {
        const int whole = answers_of_a_whole_start(argv, title);
        ASSERT_GE(whole, starts) << "every start goes at a point of its own";
        for (int step = 0; step < starts; ++step) {
            const int answers = 1 + step * (whole * 9 / 10) / starts;
            SCOPED_TRACE("gone after answer " + std::to_string(answers) + " of " + std::to_string(whole));
            const ShortLivedDisplay display(display_->name(), k_qt_connection, answers);
            const std::string text = failed_start(argv, display);
            EXPECT_TRUE(text.ends_with(display_went(display.name(), context))) << text;
        }
    }
};

// The X server goes while the program starts (a session ending at logout as the program starts at
// login): whenever that is, the start fails with its own error and code 1, never an abort.
TEST_F(DisplayGoesTest, ADisplayThatGoesWhenQtConnectsFailsTheStart) {
    // It answered the program's own question, and is gone when Qt connects.
    const ShortLivedDisplay display(display_->name(), k_qt_connection);
    EXPECT_EQ(failed_start({GALVONY_PROGRAM, "--tray"}, display), display_went(display.name()));
}

// Qt's set-up meets the broken connection in many places: Xlib's exit, Qt's own, a fatal message,
// and Qt 6.4's screen set-up reads the replies that never came.
TEST_F(DisplayGoesTest, ADisplayThatGoesAtAnyPointOfTheStartFailsIt) {
    expect_the_display_going_fails_the_start({GALVONY_PROGRAM}, "Galvony", 30);
    // After Qt, when the program connects once more.
    const ShortLivedDisplay display(display_->name(), k_qt_connection + 1);
    const std::string text = failed_start({GALVONY_PROGRAM, "--tray"}, display);
    EXPECT_TRUE(text.ends_with(display_went(display.name()))) << text;
}

// The steps after Qt's set-up that connect to the display of their own (recording the desktop, the
// hotkey) meet its going as a connection that fails or as questions that get no answer; each says
// what it could not do. The start error names the display's going all the same, at each of them.
TEST_F(DisplayGoesTest, ADisplayThatGoesAtAStepWithAConnectionOfItsOwnFailsTheStartNamingIt) {
    // The desktop is recorded from the start.
    testing::write_file(root_ / "config/Galvony/settings.json", settings_to_text(Settings{}));
    std::vector<int> answers_of_each;
    {
        ShortLivedDisplay whole(display_->name(), 0);
        std::vector<std::string> env = environment(false);
        env.push_back("DISPLAY=" + whole.name());
        const std::string tag = std::to_string(++started_);
        Child program({GALVONY_PROGRAM}, env, out(tag), err(tag));
        // Up: what connected on the way has been answered.
        ASSERT_TRUE(eventually([&] { return display_->shown_main_window(program.pid()).has_value(); }))
            << testing::read_file(err(tag));
        program.kill_now(SIGKILL);
        for (int connection = k_qt_connection + 1; connection <= whole.connections(); ++connection) {
            answers_of_each.push_back(whole.answers_of(connection));
        }
    }
    ASSERT_GE(answers_of_each.size(), 2u) << "the screen capture and the hotkey connect on their own";
    for (std::size_t at = 0; at < answers_of_each.size(); ++at) {
        const int connection = k_qt_connection + 1 + static_cast<int>(at);
        const int answers = answers_of_each[at];
        // As it connects, once it is set up, and after answers spread over its questions.
        std::vector<int> points{0, 1, 2};
        for (int step = 1; step <= 4; ++step) points.push_back(2 + step * (answers - 3) / 4);
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        for (const int point : points) {
            if (point >= answers) continue;
            SCOPED_TRACE("connection " + std::to_string(connection) + " gone after answer " + std::to_string(point) +
                         " of " + std::to_string(answers));
            const ShortLivedDisplay display(display_->name(), connection, point);
            const std::string text = failed_start({GALVONY_PROGRAM}, display);
            EXPECT_TRUE(text.ends_with(display_went(display.name()))) << text;
        }
    }
}

TEST_F(DisplayGoesTest, ADisplayThatGoesBeforeTheUninstallQuestionShowsFailsIt) {
    expect_the_display_going_fails_the_start({GALVONY_PROGRAM, "--uninstall"}, "Galvony", 8,
                                             "cannot ask whether to uninstall: no X display to ask on: ");
}

TEST_F(DisplayGoesTest, ADisplayThatGoesBeforeTheSetupWindowShowsFailsIt) {
    const fs::path setup_copy = root_ / "Downloads/Galvony-Setup";
    place_program(setup_copy);
    expect_the_display_going_fails_the_start({setup_copy.string()}, "Galvony Setup", 8,
                                             "cannot create the setup window: no X display to show it on: ");
}

// A start at login may meet a session whose display does not answer yet.
TEST_F(ProgramTest, ADisplayThatStillSettlesIsWaitedFor) {
    display_name_ = Display::free_name();
    // The display's socket while its server is not up: the program's first ask is hung up on
    // before any answer, so the test knows that one failed before the server starts.
    const std::string socket_path = "/tmp/.X11-unix/X" + display_name_.substr(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    auto program = start({});
    const int patience_ms = static_cast<int>(std::chrono::milliseconds(k_patience).count());
    pollfd asked{listener.get(), POLLIN, 0};
    UniqueFd peer(poll(&asked, 1, patience_ms) == 1 ? accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
    // An X client's greeting starts with its byte order.
    pollfd greeted{peer.get(), POLLIN, 0};
    char order = 0;
    const bool greeting = peer.valid() && poll(&greeted, 1, patience_ms) == 1 && read(peer.get(), &order, 1) == 1;
    peer.close();
    listener.close();
    ::unlink(socket_path.c_str());
    ASSERT_TRUE(greeting && (order == 'l' || order == 'B')) << "the program asked the display first";
    display_ = std::make_unique<Display>(root_ / "logs", display_name_);
    ASSERT_TRUE(display_->ok());
    EXPECT_TRUE(eventually([&] { return display_->shown_main_window(program->pid()).has_value(); }))
        << testing::read_file(err("1"));
    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(program->wait_for(k_patience), 0);
}

}  // namespace
}  // namespace galvony
