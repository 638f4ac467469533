/*
 * Decides what size a picture is decoded to and keeps concurrent decodes within one shared memory
 * budget. image_target refuses oversized pictures and works out the target. A DecodeShare then
 * adds its bytes to a process-wide total under a mutex, waiting while they don't fit, and its
 * destructor subtracts them and wakes the waiters.
 */
#include "image_budget.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "image_decode.h"

namespace galvony {

namespace {

// Whoever cancels a decode knows nothing of this wait: it looks at the flag this often.
constexpr std::chrono::milliseconds k_cancel_slice{50};

struct Budget {
    std::mutex mutex;  // guards `held`
    std::condition_variable freed;
    std::uint64_t held = 0;
};

Budget& budget() {
    static Budget shared;
    return shared;
}

std::string size_text(std::int64_t width, std::int64_t height) {
    return std::to_string(std::max<std::int64_t>(width, 0)) + "x" + std::to_string(std::max<std::int64_t>(height, 0));
}

}  // namespace

Result<ImageTarget> image_target(std::int64_t width, std::int64_t height, std::uint32_t wanted_width) {
    if (width <= 0 || height <= 0 || width > k_max_image_side || height > k_max_image_side) {
        return ErrorReport("bad image size " + size_text(width, height));
    }
    // The sides are already limited to 16384, so this product is at most 2^30 and the casts lose
    // nothing.
    if (auto within = image_within_budget(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4,
                                          static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
        !within) {
        return within.error();
    }
    // Never enlarged; the height follows in integer arithmetic.
    auto w = static_cast<std::uint64_t>(width);
    std::uint64_t tw = std::clamp<std::uint64_t>(wanted_width, 1, w);
    // For 4000x3000 at a wanted width of 1000 this gives 750. A 10000x1 strip at 100 would come to
    // 0, so the height is held at 1.
    std::uint64_t th = std::max<std::uint64_t>(static_cast<std::uint64_t>(height) * tw / w, 1);
    return ImageTarget{static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th)};
}

Result<void> image_within_budget(std::uint64_t bytes, std::uint32_t width, std::uint32_t height) {
    if (bytes > k_max_decoded_bytes) {
        return ErrorReport("image too large " + size_text(width, height));
    }
    return {};
}

ErrorReport decode_cancelled_error() { return ErrorReport("decoding cancelled"); }

// A request above the whole budget is cut down to it; otherwise it could never fit and would wait
// forever.
DecodeShare::DecodeShare(std::uint64_t bytes, const std::atomic<bool>* cancel)
    : bytes_(std::min(bytes, k_max_decoded_bytes)) {
    Budget& shared = budget();
    std::unique_lock lock(shared.mutex);
    const auto fits = [&] { return shared.held + bytes_ <= k_max_decoded_bytes; };
    while (!fits()) {
        if (decode_cancelled(cancel)) {
            return;
        }
        // The wait releases the mutex, so other shares can be given back meanwhile. It ends on a
        // fit or after the slice, and the loop then tests both fit and flag again.
        shared.freed.wait_for(lock, k_cancel_slice, fits);
    }
    shared.held += bytes_;
    taken_ = true;
}

DecodeShare::~DecodeShare() {
    // A cancelled wait added nothing to the total, so nothing may be subtracted.
    if (!taken_) {
        return;
    }
    Budget& shared = budget();
    {
        std::lock_guard lock(shared.mutex);
        shared.held -= bytes_;
    }
    // Waiters want different amounts, so all are woken to test their own fit.
    shared.freed.notify_all();
}

}  // namespace galvony
