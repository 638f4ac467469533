// The built program in a world of its own on X servers of the test's own: its processes, the
// displays and the folders the program uses.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "galvony/testing/temp_dir.h"
#include "instance.h"
#include "settings.h"

namespace galvony::program_world {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine may be busy; a passing run takes a fraction of it.
constexpr auto k_patience = 20s;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = k_patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(25ms);
    }
    return true;
}

inline std::string env_value(const char* name) {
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

    // The program's window of that title while it is on screen.
    std::optional<xcb_window_t> shown_window(pid_t pid, const std::string& title) {
        for (xcb_window_t window : windows_of(pid)) {
            if (text_property(window, "WM_NAME") == title && viewable(window)) return window;
        }
        return std::nullopt;
    }

    // The program's main window (or a box of its own) while it is on screen.
    std::optional<xcb_window_t> shown_main_window(pid_t pid) { return shown_window(pid, "Galvony"); }

    // The program's tray icon, embedded in the tray host: start-up has got past the tray.
    bool tray_icon_shown(pid_t pid) {
        for (xcb_window_t window : windows_of(pid)) {
            if (text_property(window, "WM_NAME") != "Galvony" && viewable(window)) return true;
        }
        return false;
    }

    // The window's width and height on the server.
    std::pair<int, int> size(xcb_window_t window) {
        auto* reply = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        const std::pair<int, int> found = reply ? std::pair<int, int>(reply->width, reply->height) : std::pair(0, 0);
        std::free(reply);
        return found;
    }

    // The colour the server shows at a point of the window, as 0xRRGGBB (the servers here are 24 bit).
    std::optional<std::uint32_t> pixel(xcb_window_t window, int x, int y) {
        auto* reply = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), 1, 1, 0xffffffffu),
            nullptr);
        std::optional<std::uint32_t> found;
        if (reply && xcb_get_image_data_length(reply) >= 4) {
            const std::uint8_t* bgrx = xcb_get_image_data(reply);
            found = static_cast<std::uint32_t>(bgrx[2]) << 16 | static_cast<std::uint32_t>(bgrx[1]) << 8 | bgrx[0];
        }
        std::free(reply);
        return found;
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
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        return env;
    }

    std::unique_ptr<Child> start(std::vector<std::string> args = {}, bool with_display = true,
                                 const std::vector<int>& ignored = {}) {
        args.insert(args.begin(), GALVONY_PROGRAM);
        const std::string tag = std::to_string(++started_);
        return std::make_unique<Child>(args, environment(with_display), out(tag), err(tag), -1, ignored);
    }

    // The built program under another name, as a user keeps it: a link where the file system allows.
    static void place_program(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::error_code linked;
        fs::create_hard_link(GALVONY_PROGRAM, file, linked);
        if (linked) fs::copy_file(GALVONY_PROGRAM, file);
    }

    fs::path runtime() const { return root_ / "runtime"; }
    fs::path out(const std::string& tag) const { return root_ / "logs" / (tag + ".out"); }
    fs::path err(const std::string& tag) const { return root_ / "logs" / (tag + ".err"); }
    bool copy_running() { return instance_running(*instance_folder(runtime())); }

    testing::TempDir root_;
    std::unique_ptr<Display> display_;
    // The display a program is started on before its server runs.
    std::string display_name_;
    // More of the program's environment, "NAME=value" each.
    std::vector<std::string> extra_env_;
    int started_ = 0;
};

}  // namespace galvony::program_world
