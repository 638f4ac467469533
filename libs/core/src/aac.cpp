/*
 * Turns PCM into timed AAC frames one block at a time. Incoming bytes collect in a staging block,
 * each full block goes to the codec, and whatever the codec has ready is appended to the caller's
 * track. Input of either kind, real or zeros, passes through write_with, which lets feed decide
 * after every piece. Once silence has lasted long enough, feed stops calling the codec and repeats
 * a kept packet. finish pads and ends the stream, so it must come last; the two free functions
 * show the full order on a fresh encoder.
 */
#include "galvony/core/aac.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace galvony::core {

AacEncoder::AacEncoder(std::unique_ptr<AacCodec> codec, std::uint64_t start)
    : codec_(std::move(codec)), start_(start) {}

// `fill` gets the offset into the input and the part of the staging block to fill. No piece
// crosses a block's end: with 100 bytes of room left and 150 to write, the pieces are 100 and 50
// bytes.
Result<void> AacEncoder::write_with(std::uint64_t bytes, const Fill& fill, AacTrack& out) {
    std::uint64_t done = 0;
    while (done < bytes) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(staging_.size() - staged_, bytes - done));
        fill(done, std::span(staging_.data() + staged_, n));
        staged_ += n;
        done += n;
        if (auto fed = feed(out); !fed) {
            return fed;
        }
    }
    return {};
}

Result<void> AacEncoder::write(std::span<const std::uint8_t> pcm, AacTrack& out) {
    return write_with(
        pcm.size(),
        [&](std::uint64_t at, std::span<std::uint8_t> into) { std::memcpy(into.data(), pcm.data() + at, into.size()); },
        out);
}

Result<void> AacEncoder::write_zeros(std::uint64_t bytes, AacTrack& out) {
    return write_with(
        bytes, [](std::uint64_t, std::span<std::uint8_t> into) { std::memset(into.data(), 0, into.size()); }, out);
}

Result<void> AacEncoder::finish(AacTrack& out) {
    // Input that ended on a block boundary gets no padding; otherwise the zeros fill the block
    // exactly, so feed sends it before the stream ends.
    if (staged_ > 0) {
        if (auto padded = write_zeros(staging_.size() - staged_, out); !padded) {
            return padded;
        }
    }
    if (auto ended = codec_->send_end(); !ended) {
        return ended;
    }
    return drain(out);
}

Result<void> AacEncoder::feed(AacTrack& out) {
    if (staged_ < staging_.size()) {
        return {};
    }
    if (all_zero(staging_)) {
        // The count stops at its maximum, since wrapping to 0 would send a long silence back
        // through the codec.
        if (silent_blocks_ < std::numeric_limits<std::uint32_t>::max()) {
            ++silent_blocks_;
        }
        // Long silence (a muted microphone) stops costing encoder time.
        if (silent_blocks_ >= k_silent_blocks_before_reuse && silent_frame_) {
            // The codec never sees this block, yet one frame still goes out for it, so later
            // frames keep their times.
            emit(silent_frame_, out);
            staged_ = 0;
            return {};
        }
    } else {
        silent_blocks_ = 0;
    }
    staged_ = 0;
    if (auto sent = codec_->send_block(staging_); !sent) {
        return sent;
    }
    return drain(out);
}

Result<void> AacEncoder::drain(AacTrack& out) {
    for (;;) {
        auto received = codec_->receive_frame();
        if (!received) {
            return std::move(received).error();
        }
        if (!*received) {
            return {};
        }
        if ((*received)->empty()) {
            return ErrorReport("AAC encoder returned no sample");
        }
        auto frame = std::make_shared<const Bytes>(std::move(**received));
        // The codec's output lags its input, so the first silent blocks can still return earlier
        // sound; only a frame received this late is kept. It stays for later silences too.
        if (silent_blocks_ >= k_silent_blocks_before_reuse && !silent_frame_) {
            silent_frame_ = frame;
        }
        emit(std::move(frame), out);
    }
}

void AacEncoder::emit(SharedBytes data, AacTrack& out) {
    // Times come from the count of frames given out, not from the codec: with blocks of 1024,
    // frame 3 lies 3072 sample frames after `start_`.
    out.push_back({position_to_time(start_ + k_aac_block_frames * frames_out_), std::move(data)});
    ++frames_out_;
}

Result<AacTrack> aac_encode_track(const AacCodecFactory& codec, std::uint64_t start, std::uint64_t lead,
                                  std::span<const std::uint8_t> pcm) {
    auto opened = codec();
    if (!opened) {
        return std::move(opened).error();
    }
    AacEncoder encoder(std::move(*opened), start);
    AacTrack frames;
    if (auto written = encoder.write_zeros(lead * k_frame_bytes, frames); !written) {
        return std::move(written).error();
    }
    if (auto written = encoder.write(pcm, frames); !written) {
        return std::move(written).error();
    }
    if (auto finished = encoder.finish(frames); !finished) {
        return std::move(finished).error();
    }
    return frames;
}

Result<AacTrack> aac_encode_source_track(const AacCodecFactory& codec, const TrackSnapshot& track) {
    auto opened = codec();
    if (!opened) {
        return std::move(opened).error();
    }
    AacEncoder encoder(std::move(*opened), track.clip_start);
    AacTrack frames;
    if (auto written = encoder.write_zeros(track.lead * k_frame_bytes, frames); !written) {
        return std::move(written).error();
    }
    // Lead and trail count sample frames, but `length` is already in bytes. The snapshot is read
    // piece by piece straight into the staging block.
    const auto read = [&](std::uint64_t at, std::span<std::uint8_t> into) { track_snapshot_read(track, at, into); };
    if (auto written = encoder.write_with(track.length, read, frames); !written) {
        return std::move(written).error();
    }
    if (auto written = encoder.write_zeros(track.trail * k_frame_bytes, frames); !written) {
        return std::move(written).error();
    }
    if (auto finished = encoder.finish(frames); !finished) {
        return std::move(finished).error();
    }
    return frames;
}

}  // namespace galvony::core
