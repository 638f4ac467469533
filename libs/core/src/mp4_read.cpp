/*
 * Walks the top-level boxes of an MP4 file and reads the payload of one picked by its user type,
 * checking box sizes against the file's length. mp4_read_uuid_box gives mp4_find_top_level a
 * predicate that compares user types, then has mp4_read_payload fetch what follows the match.
 * Their bytes come through Mp4File::read_at, whose read-ahead block is shared by the small reads.
 * Const reads change that block without a lock, so one Mp4File must stay with one thread at a
 * time. A failed open is kept in file_ and comes out of size() or read_some().
 */
#include "galvony/core/mp4_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace galvony::core {
namespace {

// Big-endian, for a count of up to 8: the bytes 00 00 01 20 give 288.
std::uint64_t read_be(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

ErrorReport corrupt() { return ErrorReport("corrupt MP4 box"); }

// What a small read brings in ahead: thousands of box headers for one system call.
constexpr std::size_t k_read_ahead = 64u << 10;

}  // namespace

Mp4File::Mp4File(const std::filesystem::path& path) : file_(open_regular_file(path)) {}

Result<std::uint64_t> Mp4File::size() const {
    if (!file_) {
        return file_.error();
    }
    struct stat info {};
    if (::fstat(file_->get(), &info) != 0) {
        return ErrorReport::from_errno(errno);
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// Loops because pread may return less than asked; a result below count means the file ended, which
// is left to the caller to judge.
Result<std::size_t> Mp4File::read_some(std::uint64_t offset, char* out, std::size_t count) const {
    if (!file_) {
        return file_.error();
    }
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(file_->get(), out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return ErrorReport::from_errno(errno);
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

Result<void> Mp4File::read_at(std::uint64_t offset, void* out, std::size_t count) const {
    // Large reads go straight to the caller's memory and leave the read-ahead block as it was.
    if (count >= k_read_ahead) {
        auto got = read_some(offset, static_cast<char*>(out), count);
        if (!got) {
            return std::move(got.error());
        }
        if (*got < count) {
            return corrupt();  // the file ends first
        }
        return {};
    }
    // Compares by subtraction, since offset + count could wrap. With 65536 bytes held from 1000, a
    // read of 8 at 66530 finds only 6 left and loads a new block.
    const bool held =
        offset >= ahead_at_ && offset - ahead_at_ <= ahead_.size() && count <= ahead_.size() - (offset - ahead_at_);
    if (!held) {
        ahead_.resize(k_read_ahead);
        auto got = read_some(offset, ahead_.data(), ahead_.size());
        // Cut to what arrived, and to nothing on an error, so that later reads never take filler
        // for file content.
        ahead_.resize(got ? *got : 0);
        ahead_at_ = offset;
        if (!got) {
            return std::move(got.error());
        }
        if (count > ahead_.size()) {
            return corrupt();  // the file ends first
        }
    }
    std::copy_n(ahead_.data() + (offset - ahead_at_), count, static_cast<char*>(out));
    return {};
}

Result<void> Mp4WalkStop::ask() const {
    if (keep_going_ && !keep_going_()) {
        return ErrorReport("box walk stopped");
    }
    return {};
}

// The predicate answers true to take a box, false to go on to the next; its error ends the walk
// and is passed on.
Result<Mp4Box> mp4_find_top_level(const Mp4File& file, const Mp4ReadRules& rules,
                                  const std::function<Result<bool>(const Mp4Box&)>& wanted) {
    auto file_size = file.size();
    if (!file_size) {
        return std::move(file_size.error());
    }
    const std::uint64_t end = *file_size;
    std::uint64_t offset = 0;
    // Every box moves the walk on by at least 8 bytes and none may run past the end, so it ends.
    while (offset < end) {
        const std::uint64_t left = end - offset;
        // Too short for a box header: strict rules refuse such a tail, others end the walk there.
        if (left < 8) {
            if (rules.strict) {
                return corrupt();
            }
            break;
        }
        std::uint8_t header[16];
        if (auto read = file.read_at(offset, header, 8); !read) {
            return std::move(read.error());
        }
        Mp4Box box;
        std::copy(header + 4, header + 8, box.type.begin());
        box.offset = offset;
        box.size = read_be(header, 4);
        box.header_size = 8;
        // A size of 1 means the real one follows the type as 64 bits; 0 means the box runs to the
        // end of the file.
        if (box.size == 1) {
            if (left < 16) {
                return corrupt();
            }
            if (auto read = file.read_at(offset + 8, header + 8, 8); !read) {
                return std::move(read.error());
            }
            box.size = read_be(header + 8, 8);
            box.header_size = 16;
        } else if (box.size == 0) {
            box.size = left;
        }
        // A size below the header's would make the payload size wrap. With 100 bytes left, 4 and
        // 101 are both refused.
        if (box.size < box.header_size || box.size > left) {
            return corrupt();
        }
        auto accepted = wanted(box);
        if (!accepted) {
            return std::move(accepted.error());
        }
        if (*accepted) {
            return box;
        }
        offset += box.size;
    }
    return ErrorReport("box not found");
}

Result<std::string> mp4_read_payload(const Mp4File& file, std::uint64_t offset, std::uint64_t count,
                                     const Mp4ReadRules& rules) {
    // Checked before allocating, because the count can come from a size field in the file.
    if (count > rules.max_payload) {
        return ErrorReport(rules.too_large);
    }
    std::string bytes(static_cast<std::size_t>(count), '\0');
    if (auto read = file.read_at(offset, bytes.data(), bytes.size()); !read) {
        return std::move(read.error());
    }
    return bytes;
}

Result<std::string> mp4_read_uuid_box(const std::filesystem::path& path, const UserType& user_type,
                                      const Mp4ReadRules& rules, const std::function<bool()>& keep_going) {
    const Mp4File file(path);
    Mp4WalkStop stop(keep_going);
    auto box = mp4_find_top_level(file, rules, [&](const Mp4Box& candidate) -> Result<bool> {
        if (auto go = stop.step(); !go) {
            return std::move(go.error());
        }
        if (!candidate.is("uuid")) {
            return false;
        }
        // No box this short is accepted, so the subtraction of the user type's size further down
        // cannot wrap.
        if (candidate.payload_size() < user_type.size()) {
            if (rules.strict) {
                return corrupt();
            }
            return false;
        }
        UserType found{};
        if (auto read = file.read_at(candidate.payload_offset(), found.data(), found.size()); !read) {
            return std::move(read.error());
        }
        // The first match in file order wins; later boxes with the same user type are not looked
        // at.
        return found == user_type;
    });
    if (!box) {
        return std::move(box.error());
    }
    // A box of 124 bytes with an 8-byte header has 116 of payload; less the 16 of the user type,
    // 100 are read.
    return mp4_read_payload(file, box->payload_offset() + user_type.size(), box->payload_size() - user_type.size(),
                            rules);
}

}  // namespace galvony::core
