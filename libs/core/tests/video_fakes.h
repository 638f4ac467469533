#pragma once

// Stand-ins for the clock, the capture and the codec, so the pacing and keyframe rules run on scripted
// time without an X server or an encoder.
#include <deque>
#include <memory>
#include <vector>

#include "galvony/core/capture.h"
#include "galvony/core/clock.h"
#include "galvony/core/encoder.h"
#include "galvony/core/recorder_shared.h"

namespace galvony::core::testing {

inline std::int64_t ms_to_100ns(double ms) { return static_cast<std::int64_t>(ms * 10'000 + 0.5); }

class FakeClock final : public Clock {
public:
    std::int64_t now_100ns() override { return now; }
    void sleep_until_100ns(std::int64_t raw) override { now = std::max(now, raw); }
    std::int64_t now = 0;
};

// A few pixels of grey: enough for the converter, cheap to copy.
class SmallBuffer final : public FrameBuffer {
public:
    SmallBuffer() : bytes_(16 * 16 * 4, 0x80) {}
    std::uint8_t* data() override { return bytes_.data(); }
    std::size_t capacity() const override { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

inline CapturedFrame small_frame(std::int64_t time_100ns) {
    CapturedFrame frame;
    frame.buffer = std::make_shared<SmallBuffer>();
    frame.pixels = frame.buffer->data();
    frame.stride = 16 * 4;
    frame.width = 16;
    frame.height = 16;
    frame.time_100ns = time_100ns;
    return frame;
}

// New frames arrive at scripted raw times; a wait moves the clock to the next arrival or its time-out.
// Once the clock passes `end`, the stop flag is set as recorder_stop would.
class ScriptedCapture final : public Capture {
public:
    ScriptedCapture(FakeClock& clock, RecorderShared& shared, std::deque<std::int64_t> arrivals, std::int64_t end)
        : clock_(clock), shared_(shared), arrivals_(std::move(arrivals)), end_(end) {}

    CaptureSize size() const override { return {16, 16}; }
    const std::shared_ptr<FrameSlot>& frame_slot() const override { return slot_; }
    bool wait_frame(std::uint64_t last_generation, Duration timeout) override {
        timeouts.push_back(timeout);
        // Frames that came while the loop was busy: like the real slot, only the newest stays.
        while (!arrivals_.empty() && arrivals_.front() <= clock_.now && arrivals_.front() < end_) {
            slot_->store(small_frame(arrivals_.front()));
            arrivals_.pop_front();
        }
        if (slot_->counter() != last_generation) {
            return true;
        }
        const std::int64_t until = clock_.now + timeout.count() / 100;
        if (!arrivals_.empty() && arrivals_.front() <= until && arrivals_.front() < end_) {
            clock_.now = std::max(clock_.now, arrivals_.front());
            slot_->store(small_frame(arrivals_.front()));
            arrivals_.pop_front();
            return true;
        }
        clock_.now = std::min(until, end_);
        if (clock_.now >= end_) {
            shared_.stop.store(true);
        }
        return false;
    }
    bool target_exists() override { return exists; }
    void close() override { slot_->clear(); }

    bool exists = true;
    std::vector<Duration> timeouts;

private:
    FakeClock& clock_;
    RecorderShared& shared_;
    std::deque<std::int64_t> arrivals_;
    std::int64_t end_;
    std::shared_ptr<FrameSlot> slot_ = std::make_shared<FrameSlot>();
};

// What the fake codec saw, kept apart from it so a test can read it after the encoder took the codec.
struct CodecLog {
    struct Sent {
        std::int64_t pts = 0;
        bool keyframe = false;
        std::int64_t at_100ns = 0;  // the fake clock when the frame went in
    };
    std::vector<Sent> sent;
    int refuse = 0;                           // the next this many frames are not taken
    std::vector<std::int64_t> own_keyframes;  // pts at which the codec makes a keyframe unasked
    bool hold_output = false;                 // keep packets until end of stream
    bool can_force = true;
    bool ended = false;
};

inline Bytes fake_access_unit(bool keyframe) {
    if (keyframe) {
        return {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80, 0, 0, 1, 0x65, 0x88, 0x84};
    }
    return {0, 0, 0, 1, 0x41, 0x9a, 0x02};
}

class FakeCodec final : public CodecBackend {
public:
    FakeCodec(std::shared_ptr<CodecLog> log, FakeClock* clock) : log_(std::move(log)), clock_(clock) {}

    std::string name() const override { return "fake"; }
    bool can_force_keyframes() const override { return log_->can_force; }
    Result<bool> send(AVFrame*, std::int64_t pts, bool keyframe) override {
        if (log_->refuse > 0) {
            --log_->refuse;
            return false;
        }
        log_->sent.push_back({pts, keyframe, clock_ ? clock_->now : 0});
        const bool own =
            std::find(log_->own_keyframes.begin(), log_->own_keyframes.end(), pts) != log_->own_keyframes.end();
        pending_.push_back(EncodedPacket{fake_access_unit((keyframe && log_->can_force) || own), pts});
        return true;
    }
    Result<Receive> receive(EncodedPacket& packet) override {
        if (pending_.empty() || (log_->hold_output && !log_->ended)) {
            return log_->ended && pending_.empty() ? Receive::Ended : Receive::Later;
        }
        packet = std::move(pending_.front());
        pending_.pop_front();
        return Receive::Packet;
    }
    void end_of_stream() override { log_->ended = true; }

private:
    std::shared_ptr<CodecLog> log_;
    FakeClock* clock_;
    std::deque<EncodedPacket> pending_;
};

inline CodecFactory fake_codec_factory(std::shared_ptr<CodecLog> log, FakeClock* clock = nullptr) {
    return [log, clock](const EncoderSettings&) -> Result<std::unique_ptr<CodecBackend>> {
        return std::unique_ptr<CodecBackend>(std::make_unique<FakeCodec>(log, clock));
    };
}

}  // namespace galvony::core::testing
