// The built program on X servers of the test's own, with and without a tray host: one running
// copy, starting in the tray, "--after", closing the window, a killed copy, no display at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "galvony/platform/unique_fd.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "instance.h"
#include "settings.h"

extern char** environ;

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine may be busy; a passing run takes a fraction of it.
constexpr auto k_patience = 20s;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = k_patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(25ms);
    }
    return true;
}

std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A process of the test with an environment of its own; its output goes to files. It starts with
// the `ignored` signals ignored, as nohup or a shell's background job starts a program. Killed and
// reaped when the test lets go of it.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
          const fs::path& err, int fd3 = -1, const std::vector<int>& ignored = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> vars;
        for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
        vars.push_back(nullptr);
        // An ignored signal is kept across exec; the test ignores it only while it starts the child.
        std::vector<struct sigaction> kept(ignored.size());
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (std::size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &ignore, &kept[i]);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), vars.data()) != 0) pid_ = -1;
        for (std::size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &kept[i], nullptr);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The exit code once it has ended (-1 after a signal); none while it runs at the limit.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        eventually([this] { return !running(); }, limit);
        return status_;
    }

    bool running() {
        if (pid_ <= 0 || status_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (WIFSIGNALED(status)) end_signal_ = WTERMSIG(status);
        return false;
    }

    // The signal that ended it; 0 while it runs or after an exit of its own.
    int end_signal() const { return end_signal_; }

    void kill_now(int signal) {
        // Never a pid of 0 or -1: those would reach other processes.
        if (!running()) return;
        ::kill(pid_, signal);
        wait_for(k_patience);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    int end_signal_ = 0;
};

// An X server of this test alone, optionally with a tray host, and a connection to ask it about
// the program's windows.
class Display {
public:
    explicit Display(const fs::path& logs) : logs_(logs) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
            std::vector<std::string>{"PATH=" + env_value("PATH")}, logs / "xvfb.out", logs / "xvfb.err", fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd readable{fds[0], POLLIN, 0};
        char c = 0;
        // A machine busy with other work may take a while to start it.
        while (poll(&readable, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        name_ = ":" + number;
        if (!number.empty()) connect_to_server();
    }
    // A server on a display number chosen before it starts, as a session's display is known before
    // its server answers.
    Display(const fs::path& logs, const std::string& name) : logs_(logs), name_(name) {
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
            std::vector<std::string>{"PATH=" + env_value("PATH")}, logs / "xvfb.out", logs / "xvfb.err");
        // A machine busy with other work may take a while to start it.
        eventually([this] { return connect_to_server(); }, 60s);
    }

    // A display number no server has taken.
    static std::string free_name() {
        for (int number = 100 + static_cast<int>(getpid() % 500);; ++number) {
            const std::string digits = std::to_string(number);
            if (!fs::exists("/tmp/.X11-unix/X" + digits) && !fs::exists("/tmp/.X" + digits + "-lock")) {
                return ":" + digits;
            }
        }
    }

    ~Display() {
        // Politely, so the server removes its socket and lock file.
        if (tray_host_) tray_host_->kill_now(SIGTERM);
        if (connection_) xcb_disconnect(connection_);
        server_->kill_now(SIGTERM);
    }

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // The server goes, with every connection to it, as at the end of a session. (Not SIGKILL: that
    // would leave its socket and lock file in /tmp.)
    void stop_server() { server_->kill_now(SIGTERM); }

    bool start_tray_host() {
        tray_host_ = std::make_unique<Child>(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "32", "--SetDockType", "true", "--transparent", "false"},
            std::vector<std::string>{"DISPLAY=" + name_, "PATH=" + env_value("PATH"), "HOME=" + logs_.string()},
            logs_ / "trayer.out", logs_ / "trayer.err");
        const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
        return eventually([&] {
            auto* reply =
                xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr);
            const bool owned = reply && reply->owner != XCB_NONE;
            std::free(reply);
            return owned;
        });
    }

    xcb_atom_t atom(const char* name) {
        auto* reply =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return value;
    }

    std::vector<std::uint8_t> property(xcb_window_t window, const char* name) {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 22),
            nullptr);
        std::vector<std::uint8_t> bytes;
        if (reply) {
            const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
            bytes.assign(data, data + xcb_get_property_value_length(reply));
        }
        std::free(reply);
        return bytes;
    }

    std::string text_property(xcb_window_t window, const char* name) {
        const auto bytes = property(window, name);
        return std::string(bytes.begin(), bytes.end());
    }

    // Every window of the process, anywhere in the tree (the tray icon sits inside the tray host).
    std::vector<xcb_window_t> windows_of(pid_t pid) {
        std::vector<xcb_window_t> found;
        std::vector<xcb_window_t> pending{root_};
        while (!pending.empty()) {
            const xcb_window_t parent = pending.back();
            pending.pop_back();
            auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr);
            if (!tree) continue;
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                pending.push_back(children[i]);
                const auto bytes = property(children[i], "_NET_WM_PID");
                std::uint32_t owner = 0;
                if (bytes.size() == 4) std::memcpy(&owner, bytes.data(), 4);
                if (owner == static_cast<std::uint32_t>(pid)) found.push_back(children[i]);
            }
            std::free(tree);
        }
        return found;
    }

    bool viewable(xcb_window_t window) {
        auto* reply =
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        const bool result = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return result;
    }

    // The program's main window while it is on screen.
    std::optional<xcb_window_t> shown_main_window(pid_t pid) {
        for (xcb_window_t window : windows_of(pid)) {
            if (text_property(window, "WM_NAME") == "Galvony" && viewable(window)) return window;
        }
        return std::nullopt;
    }

    // The program's tray icon, embedded in the tray host: start-up has got past the tray.
    bool tray_icon_shown(pid_t pid) {
        for (xcb_window_t window : windows_of(pid)) {
            if (text_property(window, "WM_NAME") != "Galvony" && viewable(window)) return true;
        }
        return false;
    }

    // What the title bar's close button sends.
    void close(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    // The widths of the icons in _NET_WM_ICON.
    std::vector<std::uint32_t> icon_widths(xcb_window_t window) {
        const auto bytes = property(window, "_NET_WM_ICON");
        std::vector<std::uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        std::vector<std::uint32_t> widths;
        for (std::size_t i = 0; i + 1 < words.size();) {
            widths.push_back(words[i]);
            i += 2 + static_cast<std::size_t>(words[i]) * words[i + 1];
        }
        std::sort(widths.begin(), widths.end());
        return widths;
    }

private:
    // Connects to the server at name_ in place of any earlier connection: true once it answers.
    bool connect_to_server() {
        if (connection_) xcb_disconnect(connection_);
        connection_ = xcb_connect(name_.c_str(), nullptr);
        ok_ = xcb_connection_has_error(connection_) == 0;
        if (ok_) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        return ok_;
    }

    fs::path logs_;
    std::unique_ptr<Child> server_;
    std::unique_ptr<Child> tray_host_;
    std::string name_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    bool ok_ = false;
};

// A display of the test's own in front of a real X server: it passes the first `serving` connections
// through, and when the next one comes it goes away with all of them, as a server ending at logout
// does while the program starts.
class ShortLivedDisplay {
public:
    ShortLivedDisplay(const std::string& server, int serving)
        : name_(Display::free_name()), socket_path_(socket_of(name_)), server_path_(socket_of(server)) {
        sockaddr_un address = address_of(socket_path_);
        listener_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ok_ = bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener_.get(), 16) == 0;
        if (ok_) acceptor_ = std::thread([this, serving] { serve(serving); });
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

private:
    static std::string socket_of(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }

    static sockaddr_un address_of(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return address;
    }

    void serve(int serving) {
        for (int accepted = 0; !stop_;) {
            pollfd incoming{listener_.get(), POLLIN, 0};
            if (poll(&incoming, 1, 50) != 1) continue;
            UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) continue;
            if (++accepted > serving) {
                // Gone: no more connections, and those it had are hung up on.
                listener_.close();
                ::unlink(socket_path_.c_str());
                cut();
                return;
            }
            UniqueFd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_un address = address_of(server_path_);
            if (connect(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
            const int a = client.get();
            const int b = server.get();
            links_.emplace_back(std::move(client), std::move(server));
            pumps_.emplace_back([a, b] { pump(a, b); });
        }
    }

    // Both ways until either side ends.
    static void pump(int a, int b) {
        char bytes[65536];
        for (;;) {
            pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(ends, 2, -1) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = read(ends[i].fd, bytes, sizeof bytes);
                if (got <= 0 || !write_all(ends[1 - i].fd, bytes, static_cast<std::size_t>(got))) {
                    shutdown(a, SHUT_RDWR);
                    shutdown(b, SHUT_RDWR);
                    return;
                }
            }
        }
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

    // The pumps see both ends close and stop; the descriptors stay open until they have.
    void cut() {
        for (auto& [client, server] : links_) {
            shutdown(client.get(), SHUT_RDWR);
            shutdown(server.get(), SHUT_RDWR);
        }
    }

    std::string name_;
    std::string socket_path_;
    std::string server_path_;
    UniqueFd listener_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    // Touched by the acceptor only while it runs, then by the destructor.
    std::vector<std::pair<UniqueFd, UniqueFd>> links_;
    std::vector<std::thread> pumps_;
    std::thread acceptor_;
};

// The program's own world: home, XDG folders and runtime folder under a test folder; recording
// waits for a game, so nothing is captured meanwhile.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"home", "config/Galvony", "data", "cache", "runtime", "logs"}) {
            fs::create_directories(root_ / dir);
        }
        chmod((root_ / "runtime").c_str(), 0700);
        Settings settings;
        settings.capture = CaptureMode::game;
        testing::write_file(root_ / "config/Galvony/settings.json", settings_to_text(settings));
    }

    void TearDown() override { quit_running_instance(k_patience, runtime()); }

    bool start_display(bool tray_host) {
        display_ = std::make_unique<Display>(root_ / "logs");
        if (!display_->ok()) return false;
        return !tray_host || display_->start_tray_host();
    }

    std::vector<std::string> environment(bool with_display = true) const {
        std::vector<std::string> env{
            "HOME=" + (root_ / "home").string(),          "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(), "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_RUNTIME_DIR=" + runtime().string(),      "PATH=" + env_value("PATH"),
        };
        if (with_display) env.push_back("DISPLAY=" + (display_ ? display_->name() : display_name_));
        if (const std::string bus = env_value("DBUS_SESSION_BUS_ADDRESS"); !bus.empty()) {
            env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
        }
        return env;
    }

    std::unique_ptr<Child> start(std::vector<std::string> args = {}, bool with_display = true,
                                 const std::vector<int>& ignored = {}) {
        args.insert(args.begin(), GALVONY_PROGRAM);
        const std::string tag = std::to_string(++started_);
        return std::make_unique<Child>(args, environment(with_display), out(tag), err(tag), -1, ignored);
    }

    fs::path runtime() const { return root_ / "runtime"; }
    fs::path out(const std::string& tag) const { return root_ / "logs" / (tag + ".out"); }
    fs::path err(const std::string& tag) const { return root_ / "logs" / (tag + ".err"); }
    bool copy_running() { return instance_running(*instance_folder(runtime())); }

    testing::TempDir root_;
    std::unique_ptr<Display> display_;
    // The display a program is started on before its server runs.
    std::string display_name_;
    int started_ = 0;
};

TEST_F(ProgramTest, SecondStartBringsUpTheTrayCopysWindow) {
    ASSERT_TRUE(start_display(true));
    auto first = start({"--tray"});
    ASSERT_TRUE(eventually([&] { return display_->tray_icon_shown(first->pid()); })) << "the tray icon appears";
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(display_->shown_main_window(first->pid())) << "--tray starts hidden";

    auto second = start();
    EXPECT_EQ(second->wait_for(k_patience), 0);
    EXPECT_EQ(testing::read_file(out("2")), "");
    EXPECT_EQ(testing::read_file(err("2")), "");

    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] { return (window = display_->shown_main_window(first->pid())).has_value(); }));
    EXPECT_TRUE(first->running());
    // The first show styles the window.
    EXPECT_TRUE(eventually([&] { return display_->text_property(*window, "_GTK_THEME_VARIANT") == "dark"; }));
    const std::vector<std::uint32_t> sizes{16, 20, 24, 32, 48, 64, 256};
    EXPECT_TRUE(eventually([&] { return display_->icon_widths(*window) == sizes; }))
        << ::testing::PrintToString(display_->icon_widths(*window));

    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(first->wait_for(k_patience), 0);
    EXPECT_FALSE(copy_running());
}

TEST_F(ProgramTest, ClosingHidesTheWindowWhileATrayHoldsTheProgram) {
    ASSERT_TRUE(start_display(true));
    auto program = start();
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] { return (window = display_->shown_main_window(program->pid())).has_value(); }));
    EXPECT_TRUE(eventually([&] { return display_->tray_icon_shown(program->pid()); }));
    display_->close(*window);
    EXPECT_TRUE(eventually([&] { return !display_->shown_main_window(program->pid()); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(program->running());

    auto again = start();
    EXPECT_EQ(again->wait_for(k_patience), 0);
    EXPECT_TRUE(eventually([&] { return display_->shown_main_window(program->pid()).has_value(); }));
    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(program->wait_for(k_patience), 0);
}

TEST_F(ProgramTest, WithoutATrayClosingQuits) {
    ASSERT_TRUE(start_display(false));
    auto program = start();
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] { return (window = display_->shown_main_window(program->pid())).has_value(); }));
    display_->close(*window);
    EXPECT_EQ(program->wait_for(k_patience), 0);
    EXPECT_NE(testing::read_file(err("1")).find("galvony: no system tray\n"), std::string::npos);
    EXPECT_FALSE(copy_running());
}

TEST_F(ProgramTest, ATrayHostThatComesLaterHoldsTheProgram) {
    ASSERT_TRUE(start_display(false));
    auto program = start();
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(eventually([&] { return (window = display_->shown_main_window(program->pid())).has_value(); }));
    ASSERT_TRUE(display_->start_tray_host());
    ASSERT_TRUE(eventually([&] { return display_->tray_icon_shown(program->pid()); }));
    display_->close(*window);
    EXPECT_TRUE(eventually([&] { return !display_->shown_main_window(program->pid()); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(program->wait_for(k_patience), 0);
}

TEST_F(ProgramTest, KilledCopyDoesNotBlockTheNextStart) {
    ASSERT_TRUE(start_display(false));
    auto killed = start();
    ASSERT_TRUE(eventually([&] { return display_->shown_main_window(killed->pid()).has_value(); }));
    killed->kill_now(SIGKILL);

    auto next = start();
    ASSERT_TRUE(eventually([&] { return display_->shown_main_window(next->pid()).has_value(); }));
    EXPECT_TRUE(next->running()) << "it runs as the one copy, not as a second start";
    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(next->wait_for(k_patience), 0);
}

// A copy whose start failed after it became the running copy waits in its error box, listening to
// no one: later starts still end at once, more of them than its socket queues.
TEST_F(ProgramTest, StartsWhileTheCopyShowsItsStartUpErrorEnd) {
    ASSERT_TRUE(start_display(false));
    // The clips folder cannot be made, which fails the start after the lock is taken.
    testing::write_file(root_ / "home/Videos", "in the way");
    auto stuck = start({});
    ASSERT_TRUE(eventually([&] { return display_->shown_main_window(stuck->pid()).has_value(); }))
        << "the error box is up";
    ASSERT_TRUE(copy_running());
    std::vector<std::unique_ptr<Child>> later;
    for (int i = 0; i < 12; ++i) later.push_back(start({"--tray"}));
    for (std::size_t i = 0; i < later.size(); ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 2));
        EXPECT_EQ(later[i]->wait_for(k_patience), 0);
        EXPECT_EQ(testing::read_file(err(std::to_string(i + 2))), "");
    }
    EXPECT_TRUE(stuck->running());
    ::kill(stuck->pid(), SIGTERM);
    EXPECT_EQ(stuck->wait_for(k_patience), 1);
}

TEST_F(ProgramTest, AfterWaitsForTheProcessToEnd) {
    ASSERT_TRUE(start_display(false));
    Child sleeper({"sleep", "1.5"}, {"PATH=" + env_value("PATH")}, root_ / "logs/sleep.out", root_ / "logs/sleep.err");
    auto program = start({"--tray", "--after", std::to_string(sleeper.pid())});
    ASSERT_TRUE(eventually(
        [&] {
            const bool sleeper_running = sleeper.running();
            if (copy_running()) {
                EXPECT_FALSE(sleeper_running) << "started before the process it waits for ended";
                return true;
            }
            return false;
        },
        k_patience));
    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(program->wait_for(k_patience), 0);
}

TEST_F(ProgramTest, MalformedOrLaterAfterIsIgnored) {
    ASSERT_TRUE(start_display(false));
    Child sleeper({"sleep", "60"}, {"PATH=" + env_value("PATH")}, root_ / "logs/sleep.out", root_ / "logs/sleep.err");
    const std::string pid = std::to_string(sleeper.pid());
    const std::vector<std::vector<std::string>> cases = {
        {"--tray", "--after", "-" + pid},
        {"--tray", "--after", "soon", "--after", pid},
        {"--tray", "--after", pid + "0000000000"},
        {"--tray", "--after"},
    };
    for (const auto& args : cases) {
        auto program = start(args);
        EXPECT_TRUE(eventually([&] { return copy_running(); })) << args[2];
        EXPECT_TRUE(sleeper.running());
        EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
        EXPECT_EQ(program->wait_for(k_patience), 0);
    }
}

// The program records the desktop; F8 starts a save, and the moment the save's part file appears in
// the clips folder `interrupt` runs. Answers the saved clip's streams and length as ffprobe reads them.
class SaveInterruptedTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        testing::write_file(root_ / "config/Galvony/settings.json", settings_to_text(Settings{}));
    }

    fs::path clips() const { return root_ / "home/Videos/Galvony"; }

    // True once the part file appeared and `interrupt` ran.
    bool interrupt_save(Child& program, const std::function<void()>& interrupt) {
        if (!eventually([&] { return display_->shown_main_window(program.pid()).has_value(); })) return false;
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0 || inotify_add_watch(watch, clips().c_str(), IN_CREATE) < 0) return false;
        // Something to save.
        std::this_thread::sleep_for(2s);
        Child keys({"xdotool", "key", "F8"}, {"DISPLAY=" + display_->name(), "PATH=" + env_value("PATH")},
                   root_ / "logs/xdotool.out", root_ / "logs/xdotool.err");
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + k_patience;
        alignas(inotify_event) char buffer[4096];
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{watch, POLLIN, 0};
            if (poll(&readable, 1, 100) != 1) continue;
            const ssize_t got = read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len ? event->name : "";
                if (name.starts_with(".") && name.ends_with(".mp4.part")) seen = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (seen) interrupt();
        ::close(watch);
        return seen;
    }

    // "h264,video" and the like for each stream, then the length in seconds.
    std::pair<std::vector<std::string>, double> saved_clip() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(clips())) {
            const std::string name = entry.path().filename();
            if (name.ends_with(".mp4") || name.ends_with(".part")) found.push_back(name);
        }
        EXPECT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
        if (found.size() != 1 || !found[0].ends_with(".mp4")) return {};
        const std::string clip = clips() / found[0];
        auto streams = testing::run_process(
            {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,codec_type", "-of", "csv=p=0", clip});
        std::vector<std::string> lines;
        std::istringstream text(streams.out);
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        auto format = testing::run_process(
            {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip});
        return {lines, std::atof(format.out.c_str())};
    }
};

TEST_F(SaveInterruptedTest, SigtermDuringASaveQuitsAfterTheClipIsWhole) {
    ASSERT_TRUE(start_display(false));
    auto program = start();
    ASSERT_TRUE(interrupt_save(*program, [&] { ::kill(program->pid(), SIGTERM); }));
    // The ordinary quit: exit code 0, the instance lock released.
    EXPECT_EQ(program->wait_for(40s), 0);
    EXPECT_FALSE(copy_running());
    const auto [streams, seconds] = saved_clip();
    EXPECT_NE(std::find(streams.begin(), streams.end(), "h264,video"), streams.end())
        << ::testing::PrintToString(streams);
    EXPECT_GT(seconds, 1.0);
}

TEST_F(SaveInterruptedTest, ALostDisplayDuringASaveEndsAfterTheClipIsWhole) {
    ASSERT_TRUE(start_display(false));
    auto program = start();
    ASSERT_TRUE(interrupt_save(*program, [&] { display_->stop_server(); }));
    // Qt ends a program whose X connection broke with code 1; the program passes it on once the
    // clip is whole, without a crash on the way out.
    const auto code = program->wait_for(40s);
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(program->end_signal(), 0) << strsignal(program->end_signal());
    EXPECT_EQ(*code, 1);
    EXPECT_FALSE(copy_running());
    const auto [streams, seconds] = saved_clip();
    EXPECT_NE(std::find(streams.begin(), streams.end(), "h264,video"), streams.end())
        << ::testing::PrintToString(streams);
    EXPECT_GT(seconds, 1.0);
}

// Started with nohup, or as a background job of a script, the program outlives the terminal: the
// signal ignored at its start stays ignored, and a termination request still ends it as Quit does.
TEST_F(ProgramTest, AQuitSignalIgnoredAtTheStartStaysIgnored) {
    ASSERT_TRUE(start_display(true));
    for (const int ignored : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(ignored));
        auto program = start({"--tray"}, true, {ignored});
        // The tray icon comes after the quit signals are set up.
        ASSERT_TRUE(eventually([&] { return display_->tray_icon_shown(program->pid()); }));
        ::kill(program->pid(), ignored);
        // A caught signal ends the program within moments; this one must change nothing.
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(program->running());
        EXPECT_TRUE(copy_running());
        ::kill(program->pid(), SIGTERM);
        EXPECT_EQ(program->wait_for(k_patience), 0);
        EXPECT_EQ(program->end_signal(), 0) << strsignal(program->end_signal());
        EXPECT_FALSE(copy_running());
    }
}

// An updated copy proves it is up by removing the old program, which until then stands ready to be
// put back: a start that fails on the way leaves it.
TEST_F(ProgramTest, TheInstalledCopyRemovesTheOldProgramOnlyOnceItIsUp) {
    const fs::path folder = root_ / "data/Programs/Galvony";
    fs::create_directories(folder);
    const fs::path installed = folder / "Galvony";
    std::error_code linked;
    fs::create_hard_link(GALVONY_PROGRAM, installed, linked);
    if (linked) fs::copy_file(GALVONY_PROGRAM, installed);
    testing::write_file(folder / "Galvony.old", "the version before");

    const std::string failed = std::to_string(++started_);
    Child no_display({installed.string()}, environment(false), out(failed), err(failed));
    EXPECT_EQ(no_display.wait_for(k_patience), 1);
    EXPECT_NE(testing::read_file(err(failed)).find("Galvony could not start."), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "Galvony.old"));
    EXPECT_FALSE(fs::exists(root_ / "data/Programs/Galvony.uninstall"));

    ASSERT_TRUE(start_display(false));
    const std::string up = std::to_string(++started_);
    Child program({installed.string(), "--tray"}, environment(), out(up), err(up));
    ASSERT_TRUE(eventually([&] { return !fs::exists(folder / "Galvony.old"); }));
    EXPECT_TRUE(copy_running()) << "removed by the copy that is up";
    // Written just after.
    EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "data/Programs/Galvony.uninstall"); }));
    EXPECT_TRUE(quit_running_instance(k_patience, runtime()));
    EXPECT_EQ(program.wait_for(k_patience), 0);
}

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

// The X server goes while the program starts (a session ending at logout as the program starts at
// login): whenever that is, the start fails with its own error and code 1, never an abort.
TEST_F(ProgramTest, ADisplayThatGoesDuringTheStartFailsIt) {
    ASSERT_TRUE(start_display(false));
    // The display's name and what the program wrote on standard error.
    auto failed_start = [&](int serving) -> std::pair<std::string, std::string> {
        ShortLivedDisplay display(display_->name(), serving);
        EXPECT_TRUE(display.ok());
        std::vector<std::string> env = environment(false);
        env.push_back("DISPLAY=" + display.name());
        const std::string tag = std::to_string(++started_);
        Child program({GALVONY_PROGRAM, "--tray"}, env, out(tag), err(tag));
        const auto code = program.wait_for(k_patience);
        EXPECT_EQ(program.end_signal(), 0) << strsignal(program.end_signal());
        EXPECT_EQ(code, 1);
        EXPECT_FALSE(copy_running());
        return {display.name(), testing::read_file(err(tag))};
    };
    {
        SCOPED_TRACE("it answers the program's own check, and is gone when Qt connects");
        const auto [name, text] = failed_start(1);
        EXPECT_EQ(text,
                  "Galvony could not start.\n\ncannot create the main window: no X display to "
                  "show it on: cannot connect to the X server at " +
                      name + ": the connection failed (0x00000001)\n");
    }
    {
        // Which step meets it first depends on the threads; the error says it was the display.
        SCOPED_TRACE("it goes when the program connects once more after Qt");
        const std::string text = failed_start(2).second;
        const auto at = text.find("Galvony could not start.\n\n");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.find("X display", at), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("\n")) << text;
    }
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

// The start-up error box on the screen: a quit signal closes it and ends the program as elsewhere.
TEST_F(ProgramTest, AQuitSignalClosesTheStartUpErrorBox) {
    ASSERT_TRUE(start_display(false));
    // The runtime folder's place is taken, so the start fails before anything else is made.
    testing::write_file(runtime() / "galvony", "in the way");
    auto program = start({});
    ASSERT_TRUE(eventually([&] { return display_->shown_main_window(program->pid()).has_value(); }))
        << "the error box is up";
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait_for(k_patience), 1);
    EXPECT_EQ(program->end_signal(), 0) << strsignal(program->end_signal());
}

}  // namespace
}  // namespace galvony
