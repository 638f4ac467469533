#include "start_guard.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "galvony/platform/one_line.h"
#include "qt_application.h"
#include "quit_signals.h"

namespace galvony {
namespace {

// A null dereference, a bad instruction or an abort after a broken connection, and a write to it.
constexpr int k_fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGPIPE};

// The server that broke Qt's connection hangs up on ours in the same moment or close to it; a
// crash of our own gets its core this much later.
constexpr int k_hang_up_wait_ms = 1000;

// What the signal handler reads: the guard's connection and the text it writes.
struct Armed {
    std::atomic<int> fd{-1};
    std::atomic<const std::string*> text{nullptr};
    struct sigaction previous[std::size(k_fatal_signals)] = {};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const std::string*>::is_always_lock_free);

Armed armed;

long elapsed_ms(const timespec& since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Whether the server has hung up on `fd`, waiting up to `wait_ms` for it. Reads and drops what the
// server sent meanwhile (a keyboard mapping, say), so the connection is of no use afterwards.
// Safe in a signal handler.
bool server_hung_up(int fd, int wait_ms) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const long left = wait_ms - elapsed_ms(start);
        pollfd readable{fd, POLLIN | POLLRDHUP, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left > 0 ? left : 0));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (readable.revents & POLLNVAL)) return false;
        if (readable.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
        char bytes[512];
        const ssize_t got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

void on_fatal_signal(int signal) {
    const int fd = armed.fd.load();
    const std::string* text = armed.text.load();
    if (fd >= 0 && text && server_hung_up(fd, k_hang_up_wait_ms)) {
        for (std::size_t at = 0; at < text->size();) {
            const ssize_t put = write(STDERR_FILENO, text->data() + at, text->size() - at);
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
        }
        _exit(1);
    }
    // Not the display's going: the signal does what it would have done without us.
    for (std::size_t i = 0; i < std::size(k_fatal_signals); ++i) {
        if (k_fatal_signals[i] == signal) sigaction(signal, &armed.previous[i], nullptr);
    }
    raise(signal);
}

}  // namespace

Result<std::unique_ptr<StartGuard>> StartGuard::arm(std::function<ErrorReport(ErrorReport cause)> context) {
    auto connection = gui_display_connection();
    if (!connection) return std::move(connection.error());
    return std::unique_ptr<StartGuard>(new StartGuard(std::move(*connection), std::move(context)));
}

StartGuard::StartGuard(XcbConnection connection, std::function<ErrorReport(ErrorReport)> context)
    : connection_(std::move(connection)), context_(std::move(context)) {
    const char* display = std::getenv("DISPLAY");
    display_ = display ? display : "";
    armed.fd = connection_ ? xcb_get_file_descriptor(connection_.get()) : -1;
    publish();
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(k_fatal_signals); ++i) {
        sigaction(k_fatal_signals[i], &action, &armed.previous[i]);
    }
    exit_fails_ = std::make_unique<ExitFailsTheStart>([this] { return start_error_text(failure()); });
}

StartGuard::~StartGuard() {
    exit_fails_.reset();
    for (std::size_t i = 0; i < std::size(k_fatal_signals); ++i) {
        sigaction(k_fatal_signals[i], &armed.previous[i], nullptr);
    }
    armed.fd = -1;
    armed.text = nullptr;
}

void StartGuard::fail_with(ErrorReport error) {
    error_ = std::move(error);
    publish();
}

void StartGuard::fail(ErrorReport cause) const {
    end_failed_start(error_ ? *error_ : explained(context_(std::move(cause))));
}

ErrorReport StartGuard::explained(ErrorReport error) const {
    return hung_up() ? context_(display_gone()) : std::move(error);
}

ErrorReport StartGuard::failure() const {
    if (error_) return *error_;
    return hung_up() ? context_(display_gone()) : context_(ErrorReport("the connection to the X display was lost"));
}

bool StartGuard::hung_up() const {
    return connection_ && server_hung_up(xcb_get_file_descriptor(connection_.get()), k_hang_up_wait_ms);
}

ErrorReport StartGuard::display_gone() const {
    return ErrorReport("the X server at " + one_line(display_) + " closed the connection")
        .context("the X display went away");
}

void StartGuard::publish() {
    auto text =
        std::make_unique<const std::string>(start_error_text(error_ ? *error_ : context_(display_gone())) + "\n");
    armed.text = text.get();
    texts_.push_back(std::move(text));
}

}  // namespace galvony
