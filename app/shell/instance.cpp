#include "instance.h"

#include <thread>

#include "window_handlers.h"

namespace galvony {

bool quit_running_instance(std::chrono::milliseconds timeout, const std::filesystem::path& runtime_dir) {
    auto folder = instance_folder(runtime_dir);
    if (!folder || !instance_running(*folder)) return true;
    // A copy that does not answer is still waited for: it may be about to listen.
    instance_send(*folder, InstanceRequest::Quit);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!instance_running(*folder)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void instance_event_waiter(WeakWindow window, InstanceGuard& guard) {
    guard.listen([&window](InstanceRequest request) {
        switch (request) {
            case InstanceRequest::Show:
                invoke_on_ui_thread([window] { show_window_continuation(window); });
                break;
            case InstanceRequest::Quit:
                invoke_on_ui_thread(quit_continuation);
                break;
        }
    });
}

}  // namespace galvony
