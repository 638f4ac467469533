#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace galvony::editor {

enum class Received { item, empty, closed };

// An unbounded queue between threads that the sending side closes. Items sent before the close are
// still received; after them the receiver sees `closed`.
template <class T>
class Channel {
public:
    // False once the channel is closed; the item is dropped.
    bool send(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return false;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // True once the sending side has closed it, items still queued or not.
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    Received try_receive(T& out) {
        std::lock_guard lock(mutex_);
        return take(out);
    }

    Received receive(T& out) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        return take(out);
    }

    template <class Clock, class D>
    Received receive_until(T& out, std::chrono::time_point<Clock, D> deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
        return take(out);
    }

private:
    Received take(T& out) {
        if (!items_.empty()) {
            out = std::move(items_.front());
            items_.pop_front();
            return Received::item;
        }
        return closed_ ? Received::closed : Received::empty;
    }

    // mutex_ guards items_ and closed_.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

// The sending end; dropping it closes the channel, which is how a receiving thread is told to end.
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
    ~Sender() { reset(); }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            reset();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }

    bool send(T item) const { return channel_ && channel_->send(std::move(item)); }
    explicit operator bool() const { return channel_ != nullptr; }

    void reset() {
        if (channel_) {
            channel_->close();
            channel_.reset();
        }
    }

private:
    std::shared_ptr<Channel<T>> channel_;
};

}  // namespace galvony::editor
