// Where each packet of a stream lies on its track, and the frame it is stretched or shrunk by on the way.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "galvony/core/audio.h"

namespace galvony::core {

std::int64_t clock_position(Duration time) {
    return static_cast<std::int64_t>(static_cast<__int128>(time.count()) * 48000 / 1000000000);
}

PacketPlacement place_packet(std::uint64_t position, std::int64_t packet_position, std::uint64_t frames) {
    const std::int64_t d = packet_position - static_cast<std::int64_t>(position);
    if (d > k_placement_slack_frames) {
        return {static_cast<std::uint64_t>(d), 0, static_cast<std::uint64_t>(packet_position) + frames};
    }
    if (d <= -(k_placement_slack_frames + 1)) {
        const std::uint64_t skip = std::min(static_cast<std::uint64_t>(-d), frames);
        return {0, skip, position + (frames - skip)};
    }
    return {0, 0, position + frames};
}

int follow_step(std::int64_t offset, std::uint64_t frames, std::uint64_t since) {
    // A short packet stretched by a frame would change its pitch audibly, however briefly.
    if (frames < 32 || since + frames < k_follow_frames) {
        return 0;
    }
    const std::int64_t beyond = std::abs(offset) - k_follow_deadband_frames;
    if (beyond <= 0) {
        return 0;
    }
    // A frame for every k_follow_frames of sound, however long the packets a busy machine is handed.
    const auto due = static_cast<std::int64_t>((since + frames) / k_follow_frames);
    const auto steps = static_cast<int>(std::min(due, beyond));
    return offset > 0 ? steps : -steps;
}

int catch_up_step(std::int64_t offset, std::uint64_t frames) {
    const std::int64_t beyond = std::abs(offset) - k_follow_deadband_frames;
    if (frames < 32 || beyond <= 0) {
        return 0;
    }
    const auto steps = static_cast<int>(std::min(static_cast<std::int64_t>(frames / k_catch_up_frames), beyond));
    return offset > 0 ? steps : -steps;
}

std::optional<StreamPlacement::Placed> StreamPlacement::place(const SoundPacket& packet,
                                                              std::optional<std::uint64_t> at) {
    const std::uint64_t frames = packet.frames;
    std::optional<std::int64_t> stamped;
    if (packet.time) {
        stamped = clock_position(*packet.time);
    }
    if (!position_) {
        if (!stamped) {
            return std::nullopt;
        }
        position_ = static_cast<std::uint64_t>(std::max<std::int64_t>(*stamped, 0));
    }
    // The stream's sound runs on from where it stands, over any silence that only stood in for it.
    const std::uint64_t from = sound_end_.value_or(*position_);
    PacketPlacement placement{0, 0, from + frames};
    int step = 0;
    if (at) {
        placement = PacketPlacement{*at > from ? *at - from : 0, 0, std::max(*at, from) + frames};
    } else if (stamped) {
        if (!(packet.follows_on && joined_)) {
            placement = place_packet(from, *stamped, frames);
        }
        if (placement.silence_before == 0 && placement.skip == 0) {
            const std::int64_t offset = *stamped - static_cast<std::int64_t>(from);
            // Stamps that moved surely (a device's pace the clock took up a while after it changed, the track laid
            // at the old pace meanwhile) are followed promptly; a clock that only crept, gently.
            catching_up_ = (catching_up_ || packet.moved_surely) && std::abs(offset) > k_follow_deadband_frames;
            step = catching_up_ ? catch_up_step(offset, frames) : follow_step(offset, frames, since_step_);
        }
    }
    // The frames a step is due keep counting, so that the steps keep their rate whatever the packets' size.
    const auto steps = static_cast<std::uint64_t>(std::abs(step));
    since_step_ = catching_up_ ? 0 : std::min(since_step_ + frames - steps * k_follow_frames, k_follow_frames);
    const std::uint64_t remaining = frames - placement.skip;
    // A packet takes as much of the track as its frames took to capture; what that leaves over of a frame goes with the
    // next packet long enough to be stretched unheard.
    if (!packet.follows_on || !joined_) {
        paced_over_ = 0;
    }
    const auto second = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
    paced_over_ += static_cast<std::int64_t>(remaining) * (packet.pace.count() - second);
    std::int64_t paced = 0;
    if (remaining >= 32) {
        paced = paced_over_ / second;
        paced_over_ -= paced * second;
    }
    // A step is only taken on a whole packet, so `remaining` is the packet and holds far more than its steps.
    const std::int64_t walked = step < 0 ? -static_cast<std::int64_t>(steps) : static_cast<std::int64_t>(steps);
    const auto kept = static_cast<std::uint64_t>(static_cast<std::int64_t>(remaining) + paced + walked);
    const Placed placed{placement.silence_before, placement.next_position - remaining, placement.skip, kept};
    const std::uint64_t end = placed.at + kept;
    if (sound_end_ && end < *position_) {
        sound_end_ = end;
    } else {
        sound_end_.reset();
        position_ = end;
    }
    const bool runs_on = packet.follows_on && joined_ && !at && placement.silence_before == 0 && placement.skip == 0;
    if (runs_on && run_from_) {
        run_frames_ += frames;
    } else {
        run_from_ = placed.at;
        run_frames_ = remaining;
    }
    // A packet that lies wholly behind the track leaves it standing beyond the stream's sound.
    joined_ = kept > 0;
    return placed;
}

std::optional<StreamPlacement::Relay> StreamPlacement::relay(const SoundPacket& packet) const {
    // Seconds of sound at most: a clock takes up a pace it never confirmed within its first few.
    constexpr std::uint64_t k_most_relaid_frames = 10 * 48000;
    if (!packet.paced_back || !packet.follows_on || !joined_ || !run_from_ || run_frames_ > k_most_relaid_frames) {
        return std::nullopt;
    }
    const std::uint64_t end = *sound_end();
    if (end < *run_from_) {
        return std::nullopt;
    }
    const auto to_frames = static_cast<std::uint64_t>(static_cast<__int128>(run_frames_) *
                                                      std::chrono::nanoseconds(packet.pace).count() / 1000000000);
    if (to_frames == end - *run_from_ || to_frames == 0) {
        return std::nullopt;
    }
    return Relay{*run_from_, end - *run_from_, to_frames};
}

void StreamPlacement::relaid(const Relay& relay) {
    sound_ends_at(relay.from + relay.to_frames);
    paced_over_ = 0;
}

std::span<const std::uint8_t> StreamPlacement::sound(const SoundPacket& packet, const Placed& placed,
                                                     std::vector<std::uint8_t>& stepped) {
    if (packet.pcm.empty() || placed.frames == 0) {
        return {};
    }
    const auto pcm = packet.pcm.subspan(placed.skip * k_frame_bytes, (packet.frames - placed.skip) * k_frame_bytes);
    if (pcm.size() == placed.frames * k_frame_bytes) {
        return pcm;
    }
    resample_frames(pcm, placed.frames, stepped);
    return stepped;
}

void StreamPlacement::pad_to(std::uint64_t position) {
    run_from_.reset();
    position_ = position;
    sound_end_.reset();
    joined_ = false;
}

void StreamPlacement::pad_provisionally(std::uint64_t position) {
    if (!sound_end_) {
        sound_end_ = position_;
    }
    position_ = position;
}

void StreamPlacement::moved(std::uint64_t from_end, std::uint64_t to_end) {
    if (!position_ || sound_end_.value_or(*position_) != from_end) {
        return;
    }
    run_from_.reset();
    sound_ends_at(to_end);
}

void StreamPlacement::sound_ends_at(std::uint64_t end) {
    if (end < *position_) {
        sound_end_ = end;
    } else {
        position_ = end;
        sound_end_.reset();
    }
}

void resample_frames(std::span<const std::uint8_t> pcm, std::uint64_t frames, std::vector<std::uint8_t>& out) {
    const std::size_t in_frames = pcm.size() / k_frame_bytes;
    out.resize(frames * k_frame_bytes);
    if (in_frames == 0 || frames == 0) {
        std::fill(out.begin(), out.end(), 0);
        return;
    }
    auto sample = [&](std::size_t frame, int channel) {
        std::int16_t value;
        std::memcpy(&value, pcm.data() + frame * k_frame_bytes + channel * 2, 2);
        return static_cast<double>(value);
    };
    const double ratio = frames > 1 ? static_cast<double>(in_frames - 1) / static_cast<double>(frames - 1) : 0.0;
    for (std::uint64_t frame = 0; frame < frames; ++frame) {
        const double at = static_cast<double>(frame) * ratio;
        const auto below = std::min(static_cast<std::size_t>(at), in_frames - 1);
        const std::size_t above = std::min(below + 1, in_frames - 1);
        const double weight = at - static_cast<double>(below);
        for (int channel = 0; channel < 2; ++channel) {
            const double value = sample(below, channel) * (1 - weight) + sample(above, channel) * weight;
            const auto rounded = static_cast<std::int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
            std::memcpy(out.data() + frame * k_frame_bytes + channel * 2, &rounded, 2);
        }
    }
}

}  // namespace galvony::core
