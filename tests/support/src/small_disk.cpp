/*
 * Mounts a small tmpfs on a folder for the object's lifetime, so that a test can fill a disk. A
 * failed mount does not throw: its reason is kept as text, and the destructor then unmounts
 * nothing.
 */
#include "galvony/testing/small_disk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace galvony::testing {

SmallDisk::SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    // Not checked here: without the folder the mount fails and gives the reason.
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        reason_ = "cannot mount a small tmpfs on " + folder_.string() + ": " + std::strerror(errno) +
                  " (the full-disk tests need root)";
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    if (mounted_) {
        // Lazily: a descriptor a failed test left open must not keep the mount behind.
        ::umount2(folder_.c_str(), MNT_DETACH);
    }
}

}  // namespace galvony::testing
