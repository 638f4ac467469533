#include "instance.h"

#include <memory>
#include <thread>

#include "window_handlers.h"

namespace galvony {

namespace {

// A copy on its way out may first finish writing a clip, which it waits for up to 30 s.
constexpr auto k_quitting_patience = std::chrono::seconds(45);

}  // namespace

Result<std::unique_ptr<InstanceGuard>> instance_claim_or_show(const std::filesystem::path& folder) {
    const auto deadline = std::chrono::steady_clock::now() + k_quitting_patience;
    for (;;) {
        auto claim = instance_claim(folder);
        if (!claim) return std::move(claim.error());
        if (claim->guard) return std::move(claim->guard);
        const InstanceDelivery delivery = instance_send(folder, InstanceRequest::Show);
        // A copy that does not answer in time is up all the same, and gets to the show when it can.
        if (delivery == InstanceDelivery::Taken || delivery == InstanceDelivery::Unanswered)
            return std::unique_ptr<InstanceGuard>{};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !instance_wait_gone(folder, left)) return std::unique_ptr<InstanceGuard>{};
    }
}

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
    guard.listen([&window](InstanceRequest request, InstanceReply reply) {
        switch (request) {
            case InstanceRequest::Show: {
                // Released unanswered when the loop ends before it gets to the show.
                auto answer = std::make_shared<InstanceReply>(std::move(reply));
                invoke_on_ui_thread([window, answer] {
                    if (!window.upgrade()) return;
                    show_window_continuation(window);
                    answer->done();
                });
                break;
            }
            case InstanceRequest::Quit:
                invoke_on_ui_thread(quit_continuation);
                break;
        }
    });
}

}  // namespace galvony
