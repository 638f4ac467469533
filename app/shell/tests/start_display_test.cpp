// The start and its X display: none at all, one that still settles, one that goes during the start
// (a session ending at logout as the program starts at login).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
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

}  // namespace
}  // namespace galvony
