#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "galvony/core/mux.h"
#include "galvony/platform/error.h"
#include "galvony/platform/regular_file.h"
#include "galvony/platform/unique_fd.h"

namespace galvony::core {

// A file opened for reading boxes at any offset; only a regular file opens (a FIFO under a clip's
// name would hold the reader for good). Small reads are served from a piece of the file read ahead, so a
// walk over many small boxes costs a read per piece, not one per box; one thread reads it at a time.
class Mp4File {
public:
    explicit Mp4File(const std::filesystem::path& path);

    // The file's size, or the error of opening it.
    Result<std::uint64_t> size() const;
    // Exactly `count` bytes; "corrupt MP4 box" when the file ends first.
    Result<void> read_at(std::uint64_t offset, void* out, std::size_t count) const;

private:
    // Up to `count` bytes at `offset`, fewer only where the file ends.
    Result<std::size_t> read_some(std::uint64_t offset, char* out, std::size_t count) const;

    Result<UniqueFd> file_;
    mutable std::vector<char> ahead_;  // the bytes of the file from `ahead_at_` on
    mutable std::uint64_t ahead_at_ = 0;
};

// One top-level box as its header declares it.
struct Mp4Box {
    std::array<char, 4> type{};
    std::uint64_t offset = 0;
    std::uint64_t header_size = 0;  // 8, or 16 with a 64-bit size
    std::uint64_t size = 0;         // header included; a size of 0 already resolved to the file's end

    bool is(std::string_view name) const { return name == std::string_view(type.data(), type.size()); }
    std::uint64_t payload_offset() const { return offset + header_size; }
    std::uint64_t payload_size() const { return size - header_size; }
};

// How a reader treats what its caller does not trust.
struct Mp4ReadRules {
    // When set, a tail too short for a box header and a uuid box too short for its user type are
    // "corrupt MP4 box"; otherwise they are passed over.
    bool strict = true;
    // A wanted payload above this is refused with `too_large`, before anything is allocated.
    std::uint64_t max_payload = 0;
    const char* too_large = "corrupt MP4 box";
};

// A walk's leave to go on, asked every few thousand boxes wherever the walk is: a file may hold millions of small
// boxes at its top level, in its moov or inside a track.
class Mp4WalkStop {
public:
    // Without `keep_going` the walk never stops.
    explicit Mp4WalkStop(std::function<bool()> keep_going) : keep_going_(std::move(keep_going)) {}

    // Counts one more box; "box walk stopped" once the caller, asked, says stop.
    Result<void> step() { return ++boxes_ % k_ask_every == 0 ? ask() : Result<void>(); }
    // Asks at once.
    Result<void> ask() const;

private:
    // A few thousand box headers take well under a millisecond to read.
    static constexpr std::uint64_t k_ask_every = 4096;

    std::function<bool()> keep_going_;
    std::uint64_t boxes_ = 0;
};

// The first top-level box `wanted` accepts: "box not found", "corrupt MP4 box", a file error or the
// error `wanted` returns.
Result<Mp4Box> mp4_find_top_level(const Mp4File& file, const Mp4ReadRules& rules,
                                  const std::function<Result<bool>(const Mp4Box&)>& wanted);

// `count` bytes at `offset`, refused by the rules' bound.
Result<std::string> mp4_read_payload(const Mp4File& file, std::uint64_t offset, std::uint64_t count,
                                     const Mp4ReadRules& rules);

// The payload after the user type of the first top-level uuid box of that user type. `keep_going`, when given, is
// asked every few thousand boxes; its false ends the walk with "box walk stopped".
Result<std::string> mp4_read_uuid_box(const std::filesystem::path& path, const UserType& user_type,
                                      const Mp4ReadRules& rules, const std::function<bool()>& keep_going = {});

}  // namespace galvony::core
