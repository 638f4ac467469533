#pragma once

#include <fcntl.h>

#include <filesystem>

#include "galvony/platform/error.h"
#include "galvony/platform/unique_fd.h"

namespace galvony {

// Opens a file for reading, and answers it only when it is a regular file. The open never waits: a
// FIFO or a device under a clip's name would otherwise hold the caller in open(2), or in its first
// read, for good. A relative `path` is taken in the folder `folder` names; `flags` may add O_NOFOLLOW.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int folder = AT_FDCWD, int flags = 0);

}  // namespace galvony
