// A codec on a thread of its own. libavcodec encodes inside avcodec_send_frame; run on the video thread,
// every encode would hold up the pacing, and a frame that takes long would push the next ones off their
// slots. Here the video thread only hands the picture over, as it would to a hardware encoder.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "galvony/core/encoder.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace galvony::core {

namespace {

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

class BackgroundCodec final : public CodecBackend {
public:
    explicit BackgroundCodec(std::unique_ptr<CodecBackend> codec)
        : codec_(std::move(codec)), name_(codec_->name()), can_force_(codec_->can_force_keyframes()) {
        worker_ = std::thread([this] { run(); });
    }

    ~BackgroundCodec() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    std::string name() const override { return name_; }
    bool can_force_keyframes() const override { return can_force_; }

    Result<bool> send(AVFrame* picture, std::int64_t pts, bool keyframe) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (failure_) {
            return *failure_;
        }
        if (waiting_.size() >= k_waiting || end_requested_) {
            return false;
        }
        // Our own reference: the caller's picture is not written again until the codec is done with it.
        FramePtr frame(av_frame_alloc());
        if (!frame || av_frame_ref(frame.get(), picture) < 0) {
            return ErrorReport("out of memory for a picture");
        }
        waiting_.push_back(Job{std::move(frame), pts, keyframe});
        changed_.notify_all();
        return true;
    }

    Result<Receive> receive(EncodedPacket& packet) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!done_.empty()) {
            packet = std::move(done_.front());
            done_.pop_front();
            return Receive::Packet;
        }
        if (failure_) {
            return *failure_;
        }
        return ended_ ? Receive::Ended : Receive::Later;
    }

    void end_of_stream() override {
        std::lock_guard<std::mutex> guard(mutex_);
        end_requested_ = true;
        changed_.notify_all();
    }

private:
    struct Job {
        FramePtr frame;
        std::int64_t pts = 0;
        bool keyframe = false;
    };

    // Worker thread only: moves what the codec has finished to the queue; false on a failure.
    bool collect(bool until_end) {
        while (true) {
            EncodedPacket packet;
            auto received = codec_->receive(packet);
            std::lock_guard<std::mutex> guard(mutex_);
            if (!received) {
                failure_ = std::move(received).error();
                return false;
            }
            if (*received == Receive::Packet) {
                done_.push_back(std::move(packet));
                continue;
            }
            if (*received == Receive::Ended || !until_end) {
                return true;
            }
        }
    }

    void encode(Job& job) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto sent = codec_->send(job.frame.get(), job.pts, job.keyframe);
            if (!sent) {
                std::lock_guard<std::mutex> guard(mutex_);
                failure_ = std::move(sent).error();
                return;
            }
            if (*sent) {
                collect(false);
                return;
            }
            // The codec wants its output taken first.
            if (!collect(false)) {
                return;
            }
        }
        std::lock_guard<std::mutex> guard(mutex_);
        failure_ = ErrorReport("the encoder takes no more frames");
    }

    void run() {
        while (true) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return quit_ || !waiting_.empty() || (end_requested_ && !ended_); });
            if (quit_) {
                return;
            }
            if (!waiting_.empty()) {
                Job job = std::move(waiting_.front());
                waiting_.pop_front();
                const bool failed = failure_.has_value();
                lock.unlock();
                if (!failed) {
                    encode(job);
                }
                continue;
            }
            lock.unlock();
            codec_->end_of_stream();
            collect(true);
            lock.lock();
            ended_ = true;
        }
    }

    std::unique_ptr<CodecBackend> codec_;  // worker thread only, once started
    const std::string name_;
    const bool can_force_;

    // mutex_ guards everything below: the hand-over in both directions and the stream's state.
    std::mutex mutex_;
    std::condition_variable changed_;
    // A keyframe takes several times as long to encode as other frames; the pictures behind it wait here
    // instead of being turned away, so a keyframe does not cost the grid a slot. With the one being
    // encoded, no more than the encoder's frames in flight.
    static constexpr std::size_t k_waiting = H264Encoder::k_max_in_flight - 1;
    std::deque<Job> waiting_;
    std::deque<EncodedPacket> done_;
    std::optional<ErrorReport> failure_;
    bool end_requested_ = false;
    bool ended_ = false;
    bool quit_ = false;

    std::thread worker_;
};

}  // namespace

std::unique_ptr<CodecBackend> encode_in_background(std::unique_ptr<CodecBackend> codec) {
    return std::make_unique<BackgroundCodec>(std::move(codec));
}

}  // namespace galvony::core
