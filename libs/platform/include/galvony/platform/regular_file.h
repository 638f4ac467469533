#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "galvony/platform/error.h"
#include "galvony/platform/unique_fd.h"

namespace galvony {

// Opens a file for reading, and answers it only when it is a regular file. The open never waits: a
// FIFO or a device under a clip's name would otherwise hold the caller in open(2), or in its first
// read, for good. A relative `path` is taken in the folder `folder` names; `flags` may add O_NOFOLLOW.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int folder = AT_FDCWD, int flags = 0);

// The whole content of a regular file (opened as above) of at most `max_bytes`. A file that holds,
// or grows while it is read to, more than that is refused with the system's "File too large", so a
// link to an endless device or a runaway file never fills memory. Other errors are the system's,
// or "not a regular file".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Whether the name leads, through any links, to a regular file: one that read_regular_file reads and
// replace_file_contents replaces where it lies. A link the user made counts as the file it leads to.
bool leads_to_regular_file(const std::filesystem::path& path);

// The error read_regular_file gives for a file over its limit.
ErrorReport file_too_large_error();

}  // namespace galvony
