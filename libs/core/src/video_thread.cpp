/*
 * Runs the recorder's picture side: a loop waits for captured frames, converts and encodes them,
 * and places each on a grid of slots 1/fps apart. The loop keeps the last generation, the last
 * slot and the last submission time, and passes the first two to the submit step, which uses them
 * to tell a repeated picture from a new one and to keep slot numbers rising. A still picture goes
 * out again after a second or when a keyframe is due. The small functions before the loop do the
 * size, bitrate and grid arithmetic.
 */
#include "galvony/core/video_thread.h"

#include <algorithm>
#include <cmath>

namespace galvony::core {

namespace {

using namespace std::chrono_literals;
using u128 = unsigned __int128;

constexpr std::uint64_t k_second_ns = 1'000'000'000;

// Clears the lowest bit, so 1081 becomes 1080; 0 and 1 become 2, and the cap is the largest even
// 32-bit number.
std::uint32_t even_at_least_2(std::uint64_t value) {
    value &= ~std::uint64_t{1};
    return value < 3 ? 2 : static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xfffffffe));
}

}  // namespace

// Only shrinks, never enlarges: 2560x1440 with a height of 1080 gives 1080 * 2560 / 1440 = 1920
// wide. A negative capture side counts as 0 and ends up as 2. The division runs only when ch is
// above the wanted height, so ch is not zero there.
OutputSize output_size(CaptureSize capture, std::optional<std::uint32_t> output_height) {
    const std::uint64_t cw = static_cast<std::uint64_t>(std::max(capture.width, 0));
    const std::uint64_t ch = static_cast<std::uint64_t>(std::max(capture.height, 0));
    std::uint64_t width = cw;
    std::uint64_t height = ch;
    if (output_height && ch > *output_height) {
        width = *output_height * cw / ch;
        height = *output_height;
    }
    return OutputSize{even_at_least_2(width), even_at_least_2(height)};
}

// Scales the reference with pixels per second. 2560x1440 at 60 fps gives the reference itself;
// 1920x1080 at 60 gives 0.5625 of it, so 40,000,000 becomes 22,500,000. The result stays within 4
// to 80 million.
std::uint32_t video_bitrate(std::uint32_t reference, OutputSize size, std::uint32_t fps) {
    double bitrate = static_cast<double>(reference) * size.width * size.height * fps / 221184000.0;
    bitrate = std::clamp(bitrate, 4'000'000.0, 80'000'000.0);
    bitrate = std::clamp(bitrate, 0.0, 4294967295.0);
    return static_cast<std::uint32_t>(bitrate);
}

// Rounds to the nearest slot: at 60 fps, 24 ms gives slot 1 and 25 ms gives slot 2. Times before
// the start count as slot 0. The 128-bit product keeps nanoseconds times fps from overflowing.
std::uint64_t grid_index(Duration since_start, std::uint32_t fps) {
    const u128 elapsed = static_cast<u128>(std::max<std::int64_t>(since_start.count(), 0));
    return static_cast<std::uint64_t>((elapsed * fps + k_second_ns / 2) / k_second_ns);
}

// Rounds down, so slot 1 at 60 fps is 16,666,666 ns; grid_index still takes that back to slot 1.
// The fps must not be zero.
Duration grid_time(std::uint64_t index, std::uint32_t fps) {
    return Duration(static_cast<std::int64_t>(static_cast<u128>(index) * k_second_ns / fps));
}

// The moment half a slot after grid_time, from which grid_index rounds up to the next slot: 25 ms
// for slot 1 at 60 fps.
Duration slot_middle(std::uint64_t index, std::uint32_t fps) {
    return Duration(static_cast<std::int64_t>((static_cast<u128>(index) * k_second_ns + k_second_ns / 2) / fps));
}

Result<SubmitOutcome> submit_captured_frame(Capture& capture, std::uint64_t last_generation, const RecorderClock& clock,
                                            std::optional<std::uint64_t> last_index, std::uint32_t fps,
                                            H264Encoder& encoder, VideoConverter& converter) {
    FrameSlot& slot = *capture.frame_slot();
    std::uint64_t generation = 0;
    std::uint64_t index = 0;
    AVFrame* picture = nullptr;
    {
        // Held while the frame is read: the capture must not grab into its buffer meanwhile. The encoder
        // works on its own converted copy, so the capture may go on while it encodes.
        auto lock = slot.lock();
        const std::optional<CapturedFrame>& latest = slot.state().latest;
        if (!latest) {
            return SubmitOutcome{};
        }
        const bool repeat = latest->generation == last_generation;
        // A repeated picture takes the present time, since its capture time belongs to the slot it
        // already filled.
        const std::int64_t raw = repeat ? clock.clock->now_100ns() : latest->time_100ns;
        index = grid_index(clock.since_start(raw), fps);
        // Slots must strictly rise: a frame that rounds to slot 10 when 10 is already used goes to
        // 11.
        if (last_index && index <= *last_index) {
            index = *last_index + 1;
        }
        generation = latest->generation;
        auto converted = encoder.convert(converter, *latest);
        if (!converted) {
            return std::move(converted).error();
        }
        picture = *converted;
    }
    auto taken = encoder.send(grid_time(index, fps), picture);
    if (!taken) {
        return std::move(taken).error();
    }
    if (!*taken) {
        return SubmitOutcome{SubmitOutcome::Kind::NotTaken, 0, 0};
    }
    return SubmitOutcome{SubmitOutcome::Kind::Submitted, generation, index};
}

Result<void> run_video_loop(const VideoLoopParts& parts, RecorderShared& shared, const ItemClosedFlag& item_closed,
                            VideoStats* stats) {
    Capture& capture = *parts.capture;
    H264Encoder& encoder = *parts.encoder;
    const RecorderClock& clock = parts.clock;

    std::uint64_t last_generation = 0;
    std::optional<std::uint64_t> last_index;
    std::optional<Duration> last_submit;
    Duration deadline{0};

    // The flag is read once a turn, and the frame wait below is capped at one second so that the
    // loop comes back to it.
    while (!shared.stop.load()) {
        // A frame, or the moment an unchanged picture must go out again: a second after the last
        // submission, or when the next keyframe is due. Shorter waits while the encoder owes output.
        Duration wake_at{0};
        Duration timeout = encoder.in_flight() == 0 ? Duration(1s) : Duration(100ms);
        if (last_submit) {
            wake_at = *last_submit + 1s;
            if (const auto key = encoder.last_key()) {
                wake_at = std::min(wake_at, *key + KeyframeTimer::k_interval);
            }
            const Duration now = clock.now();
            timeout = std::min(wake_at > now ? wake_at - now : Duration(0), timeout);
        }
        const bool fresh = capture.wait_frame(last_generation, timeout);
        if (auto halt = capture.halted()) {
            // Repeating the last picture would freeze the clip; the recorder ends so that the lifecycle sees it.
            return std::move(halt->error);
        }

        if (parts.window_target && !capture.target_exists()) {
            item_closed->store(true);
        }
        // Pumped on every turn, also when no frame arrived, so that finished output does not wait
        // for the next picture.
        if (auto pumped = encoder_pump(encoder, shared); !pumped) {
            return pumped;
        }
        if (stats) {
            stats->captured.store(capture.frame_slot()->counter());
        }
        const Duration now = clock.now();
        // Without a new frame there is nothing to repeat before the first submission, and before
        // wake_at the wait ended only so the encoder could be pumped.
        if (!fresh && (!last_submit || now < wake_at)) {
            continue;
        }
        // Holds the rate down to the grid. The picture is read after the sleep, so the newest one
        // is sent, not the one that ended the wait.
        if (deadline > now) {
            clock.clock->sleep_until_100ns(clock.to_raw(deadline));
        }
        auto outcome =
            submit_captured_frame(capture, last_generation, clock, last_index, parts.fps, encoder, *parts.converter);
        if (!outcome) {
            return std::move(outcome).error();
        }
        switch (outcome->kind) {
            case SubmitOutcome::Kind::NoFrame:
                break;
            case SubmitOutcome::Kind::NotTaken:
                // The encoder is busy: try again almost at once.
                deadline = clock.now() + 2ms;
                break;
            case SubmitOutcome::Kind::Submitted:
                if (stats) {
                    stats->submitted.fetch_add(1);
                    // Must be compared before last_generation is overwritten below, or every
                    // submission would count as a repeat.
                    if (outcome->generation == last_generation) {
                        stats->repeated.fetch_add(1);
                    }
                }
                last_generation = outcome->generation;
                last_index = outcome->index;
                last_submit = clock.now();
                deadline = slot_middle(outcome->index, parts.fps);
                break;
        }
    }
    return {};
}

}  // namespace galvony::core
