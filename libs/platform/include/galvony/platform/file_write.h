#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "galvony/platform/error.h"

namespace galvony {

// Creates the file afresh (whatever held the name before is removed first, never written through),
// writes every byte, gives it exactly `mode` (whatever the umask) and syncs it to disk before
// closing. On failure the partial file is removed again. The error is the system's alone.
Result<void> write_synced_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Replaces the file's content so that a reader sees the old file or the new one, never a part:
// written synced under "<name>.tmp" beside it, then renamed over it, then the folder synced. A link
// (or a chain of them) to a regular file is followed and stays: the file it leads to is the one
// replaced, with its temporary file beside it; a dangling link's target is created when its folder
// exists. A link to anything else is replaced itself. The file replaced keeps its permission bits, and
// its owner and group as far as the process may give them; a new file gets exactly `mode`. The error
// names the file that could not be written or replaced as the caller named it, with where a link leads
// ("cannot write <name> (a link to <target>)"); the temporary name only when something left there
// stands in the way.
Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The name whose file replace_file_contents replaces for `path`: where its links lead.
Result<std::filesystem::path> replaced_file_name(const std::filesystem::path& path);

// Renames without replacing what another process may have put under `to` since we looked; on a file
// system without RENAME_NOREPLACE, a check just before the rename is the best it allows. Answers 0 or
// the errno.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Syncs a folder so that renames in it survive a crash; failures are ignored.
void sync_folder(const std::filesystem::path& folder);

}  // namespace galvony
