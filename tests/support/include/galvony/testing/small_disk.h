#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace galvony::testing {

// A tmpfs of a few KiB mounted on a folder for as long as the object lives: a disk that fills up for
// real. Mounting needs root; where it is not allowed, reason() says why, for a skip message.
class SmallDisk {
public:
    SmallDisk(std::filesystem::path folder, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& path() const { return folder_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace galvony::testing
