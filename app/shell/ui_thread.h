#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

#include "errand.h"
#include "main_window.h"

namespace galvony {

// The handle through which handlers and worker threads reach a window without keeping it alive.
// It upgrades only on the thread that made it (the UI thread) and only while the window exists;
// a copy handed to a worker keeps the maker's thread, so it never upgrades there.
template <class W>
class WeakHandle {
public:
    WeakHandle() = default;
    // Call on the UI thread.
    explicit WeakHandle(W& window) : owner_(std::this_thread::get_id()), window_(&window) {}

    W* upgrade() const {
        if (std::this_thread::get_id() != owner_) return nullptr;
        return window_.data();
    }

private:
    std::thread::id owner_;
    QPointer<W> window_;
};

using WeakWindow = WeakHandle<ui::MainWindow>;

namespace detail {
bool post_to_ui_thread(std::function<void()> work);
}

// Makes the calling thread's event loop the UI thread of the hand-over: posts are accepted from
// now until that event loop ends. Call on the UI thread once its QApplication exists.
void ui_thread_attach();

// Hands a worker's result to the UI thread: the continuation runs there, in posting order, with the
// window if the window still exists and only if, then and there, what the result was asked for still
// stands; a result the user has left changes nothing. It is released there. `left`, when given, runs in
// its place when the window exists but the result was left: it puts away what the result holds that
// nobody wants any more (a session on the service, say). Returns false when no UI event loop takes work
// any more (or has not been attached yet); the continuation is then released on the calling thread and
// never runs, and the worker should stop reporting.
template <class W, AskedFor A>
bool invoke_on_ui_thread(const WeakHandle<W>& window, A asked,
                         std::type_identity_t<std::function<void(W&)>> continuation,
                         std::type_identity_t<std::function<void(W&)>> left = {}) {
    return detail::post_to_ui_thread(
        [window, asked = std::move(asked), continuation = std::move(continuation), left = std::move(left)] {
            W* target = window.upgrade();
            if (!target) return;
            if (asked.current()) {
                continuation(*target);
            } else if (left) {
                left(*target);
            }
        });
}

// The same for a result that nothing the user does can leave (Always).
template <class W>
bool invoke_on_ui_thread(const WeakHandle<W>& window, std::type_identity_t<std::function<void(W&)>> continuation) {
    return invoke_on_ui_thread(window, Always{}, std::move(continuation));
}

// The same for a continuation that needs no window: a request from outside (show, quit).
bool invoke_on_ui_thread(std::function<void()> continuation);

// Ends the UI event loop with `code`; on the UI thread. From now on the loop takes no more work: posts
// fail, and what was handed to it and has not run is released unrun at once. Every quit goes this way,
// so that a request taken before the quit is carried out and one after it learns that it never will be.
void ui_exit(int code = 0);

// Asks the UI event loop to end as ui_exit(0) does; any thread. False when the loop no longer takes work.
bool ui_quit();

// Handlers for the windows' callbacks that reach the window through a WeakHandle: they run `work`
// with the window when called on the UI thread while the window exists, and otherwise do nothing
// (a handler with a result then yields the empty value).
template <class W, class F>
auto weak_ui_handler(WeakHandle<W> window, F work) {
    return [window = std::move(window), work = std::move(work)](auto&&... args) {
        using Result = std::invoke_result_t<F&, W&, decltype(args)...>;
        if (W* target = window.upgrade()) return work(*target, std::forward<decltype(args)>(args)...);
        return Result();
    };
}

// A handler without arguments.
template <class W>
std::function<void()> weak_ui_closure(WeakHandle<W> window, void (*work)(W&)) {
    return weak_ui_handler(std::move(window), work);
}

// A handler with one text argument.
template <class W>
std::function<void(const QString&)> weak_ui_text_closure(WeakHandle<W> window, void (*work)(W&, const QString&)) {
    return weak_ui_handler(std::move(window), work);
}

}  // namespace galvony
