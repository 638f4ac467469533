#include "qt_application.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "message_box.h"
#include "window_process.h"

namespace galvony {
namespace {

struct HeldMessage {
    QtMsgType type;
    std::string file;
    int line;
    std::string function;
    std::string category;
    QString text;
};

// While an application is made (one at a time): the handler it replaced, where its failure goes
// and Qt's messages held back meanwhile. Qt may report from its own threads too.
struct Making {
    std::mutex mutex;  // guards all below
    bool active = false;
    QtMessageHandler previous = nullptr;
    std::function<void(const ErrorReport&)> failed;
    std::vector<HeldMessage> held;
};

Making& making() {
    static Making state;
    return state;
}

std::string or_empty(const char* text) { return text ? text : ""; }

void hold_or_fail(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    Making& state = making();
    std::unique_lock lock(state.mutex);
    if (!state.active) {
        // Came in just as the application was made.
        const QtMessageHandler previous = state.previous;
        lock.unlock();
        if (previous) previous(type, context, text);
        return;
    }
    if (type != QtFatalMsg) {
        state.held.push_back(HeldMessage{type, or_empty(context.file), context.line, or_empty(context.function),
                                         or_empty(context.category), text});
        return;
    }
    // The display's own answer says most; Qt's first complaint when the display answers us but not Qt.
    const QString complaint = state.held.empty() ? text : state.held.front().text;
    const auto failed = state.failed;
    lock.unlock();
    const auto display = gui_display_available(std::chrono::milliseconds(0));
    const ErrorReport cause = display ? ErrorReport(complaint.toStdString()) : display.error();
    if (failed) failed(cause);
    std::fflush(nullptr);
    ::_exit(1);
}

}  // namespace

std::unique_ptr<QApplication> make_application(int& argc, char** argv, std::function<void(const ErrorReport&)> failed) {
    Making& state = making();
    {
        const std::lock_guard lock(state.mutex);
        state.active = true;
        state.failed = std::move(failed);
        state.previous = qInstallMessageHandler(hold_or_fail);
    }
    auto application = std::make_unique<QApplication>(argc, argv);
    std::vector<HeldMessage> held;
    QtMessageHandler previous = nullptr;
    {
        const std::lock_guard lock(state.mutex);
        qInstallMessageHandler(state.previous);
        state.active = false;
        state.failed = {};
        held.swap(state.held);
        previous = state.previous;
    }
    for (const HeldMessage& message : held) {
        const QMessageLogContext context(message.file.empty() ? nullptr : message.file.c_str(), message.line,
                                         message.function.empty() ? nullptr : message.function.c_str(),
                                         message.category.empty() ? nullptr : message.category.c_str());
        previous(message.type, context, message.text);
    }
    // Every window from here on, a message box shown before the main window included.
    ui::prepare_window_process();
    return application;
}

void end_failed_start(const ErrorReport& error) {
    std::fprintf(stderr, "%s\n", start_error_text(error).c_str());
    std::fflush(nullptr);
    ::_exit(1);
}

}  // namespace galvony
