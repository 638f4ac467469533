#pragma once

// A recording engine that needs no X server and no encoder: the capture never delivers a frame, the
// codec takes everything and gives nothing back, and the sound thread ends at once. The Recorder
// itself is the real one, so reference counts, liveness and the replay store behave as in the program.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "galvony/core/capture.h"
#include "galvony/core/encoder.h"
#include "galvony/core/recorder.h"

namespace galvony::testing {

class IdleCapture final : public core::Capture {
public:
    // Set, the capture halts as one whose grabs keep failing does, its window still open.
    explicit IdleCapture(std::shared_ptr<std::atomic<bool>> halt) : halt_(std::move(halt)) {}

    core::CaptureSize size() const override { return {64, 64}; }
    const std::shared_ptr<core::FrameSlot>& frame_slot() const override { return slot_; }
    bool wait_frame(std::uint64_t last_generation, core::Duration timeout) override {
        return core::capture_wait_frame(*slot_, last_generation,
                                        std::min<core::Duration>(timeout, std::chrono::milliseconds(20)));
    }
    bool target_exists() override { return true; }
    std::optional<core::CaptureHalt> halted() override {
        if (!halt_->load()) return std::nullopt;
        return core::CaptureHalt{ErrorReport("the grabs keep failing")};
    }
    void close() override { slot_->clear(); }

private:
    std::shared_ptr<core::FrameSlot> slot_ = std::make_shared<core::FrameSlot>();
    std::shared_ptr<std::atomic<bool>> halt_;
};

class SilentCodec final : public core::CodecBackend {
public:
    std::string name() const override { return "silent"; }
    bool can_force_keyframes() const override { return true; }
    Result<bool> send(AVFrame*, std::int64_t, bool) override { return true; }
    Result<Receive> receive(core::EncodedPacket&) override { return ended_ ? Receive::Ended : Receive::Later; }
    void end_of_stream() override { ended_ = true; }

private:
    bool ended_ = false;
};

// Starts real Recorders around the idle parts and remembers what it was asked.
class FakeEngine {
public:
    Result<std::shared_ptr<core::Recorder>> start(const core::RecorderConfig& config) {
        {
            std::lock_guard lock(mutex_);
            configs_.push_back(config);
            if (failures_ > 0) {
                --failures_;
                return ErrorReport(failure_text_);
            }
        }
        core::RecorderEnv env;
        env.capture = [this](const core::CaptureTarget&, bool, std::uint32_t,
                             core::ItemClosedFlag closed) -> Result<std::unique_ptr<core::Capture>> {
            std::lock_guard lock(mutex_);
            closed_flags_.push_back(std::move(closed));
            halts_.push_back(std::make_shared<std::atomic<bool>>(false));
            return std::unique_ptr<core::Capture>(std::make_unique<IdleCapture>(halts_.back()));
        };
        env.codec = [](const core::EncoderSettings&) -> Result<std::unique_ptr<core::CodecBackend>> {
            return std::unique_ptr<core::CodecBackend>(std::make_unique<SilentCodec>());
        };
        env.sound = [](const std::vector<core::AudioSource>&, const std::vector<std::string>&, core::RecorderShared&,
                       core::SoundStart&) -> Result<void> { return {}; };
        return core::recorder_start(config, env);
    }

    std::function<Result<std::shared_ptr<core::Recorder>>(const core::RecorderConfig&)> starter() {
        return [this](const core::RecorderConfig& config) { return start(config); };
    }

    void fail_next(int count, std::string text) {
        std::lock_guard lock(mutex_);
        failures_ = count;
        failure_text_ = std::move(text);
    }

    std::vector<core::RecorderConfig> configs() const {
        std::lock_guard lock(mutex_);
        return configs_;
    }

    // Closes the capture item of the newest engine, as a vanished monitor or window would.
    void kill_newest() {
        std::lock_guard lock(mutex_);
        if (!closed_flags_.empty()) closed_flags_.back()->store(true);
    }

    // Halts the capture of the newest engine while its window stays open.
    void halt_newest() {
        std::lock_guard lock(mutex_);
        if (!halts_.empty()) halts_.back()->store(true);
    }

private:
    mutable std::mutex mutex_;  // guards everything below
    std::vector<core::RecorderConfig> configs_;
    std::vector<core::ItemClosedFlag> closed_flags_;
    std::vector<std::shared_ptr<std::atomic<bool>>> halts_;
    int failures_ = 0;
    std::string failure_text_;
};

}  // namespace galvony::testing
