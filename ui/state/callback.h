#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace galvony::ui {

// A callback of the UI: the UI raises it, the application installs the one handler that runs.
// Raised with no handler it does nothing, and one with a result yields the empty value.
template <class Signature>
class Callback;

template <class R, class... Args>
class Callback<R(Args...)> {
public:
    using Handler = std::function<R(Args...)>;

    // Replaces the handler; the previous one and what it captured are released before this
    // returns, unless that handler is running right now, in which case it goes when it returns.
    void install(Handler handler) {
        auto previous = std::exchange(handler_, handler ? std::make_shared<Handler>(std::move(handler)) : nullptr);
        previous.reset();
        if (installed_hook_) installed_hook_();
    }

    bool installed() const { return handler_ != nullptr; }

    R operator()(Args... args) const {
        // Holding a reference keeps the handler alive if it replaces itself while it runs.
        auto running = handler_;
        if (!running) return R();
        return (*running)(std::forward<Args>(args)...);
    }

    // Told after every installation; the owner uses it to re-run bindings that called the callback.
    void set_installed_hook(std::function<void()> hook) { installed_hook_ = std::move(hook); }

private:
    std::shared_ptr<Handler> handler_;
    std::function<void()> installed_hook_;
};

}  // namespace galvony::ui
