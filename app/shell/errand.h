#pragma once

// What a piece of work is done for: an editor session, one opening of a dialog, one play of the preview,
// one search, one load of a list, one sign-in attempt. The UI thread starts it with the work and ends it
// when the user leaves what it stands for (a close, a newer one of its kind, a seek, a sign-out). A result
// the work posts back carries it, and invoke_on_ui_thread lets the result act only while it still stands,
// so that a result the user has left changes nothing. The work's own thread can hear the end and stop.

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>

namespace galvony {

// Anything the UI thread can ask whether a result still answers it: an Errand, the Medal account a
// request went out with.
template <class A>
concept AskedFor = requires(const A& asked) {
    { asked.current() } -> std::convertible_to<bool>;
};

class Errand {
public:
    // Stands for nothing: whatever carries it is dropped.
    Errand() = default;

    // One that stands until it is ended.
    static Errand start() {
        Errand errand;
        errand.ended_ = std::make_shared<std::atomic<bool>>(false);
        return errand;
    }

    // Any thread.
    bool current() const { return ended_ && !ended_->load(); }

    // For good, and heard by every copy. Ended on the UI thread, where the results run, no result of it
    // acts afterwards.
    void end() const {
        if (ended_) ended_->store(true);
    }

    // Set once it has ended (set already for none): for work that listens to a flag.
    std::shared_ptr<const std::atomic<bool>> ended_flag() const {
        static const auto k_none = std::make_shared<const std::atomic<bool>>(true);
        return ended_ ? ended_ : k_none;
    }

    // For work that asks whether to go on.
    std::function<bool()> keep_going() const {
        return [errand = *this] { return errand.current(); };
    }

private:
    std::shared_ptr<std::atomic<bool>> ended_;
};

// The errand of one kind under way now, kept on the UI thread: a new one ends the one before it.
class CurrentErrand {
public:
    Errand start() {
        errand_.end();
        errand_ = Errand::start();
        return errand_;
    }
    void end() { errand_.end(); }
    const Errand& get() const { return errand_; }

private:
    Errand errand_;
};

// For a result that nothing the user does can leave: a report of what they did (a save, a deletion), a
// request from outside (show, quit), a state that is always the latest.
struct Always {
    bool current() const { return true; }
};

}  // namespace galvony
