#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "galvony/platform/error.h"
#include "galvony/platform/unique_fd.h"

namespace galvony {

enum class RenameMode : std::uint8_t { replace, no_replace };

// Puts a finished file under its final name so that after a crash the name holds either what it held
// before or the whole new file: the file's data synced, renamed, then the folder synced so that the
// rename itself survives. no_replace never overwrites a file that appeared under the name meanwhile.
// The error is the system's alone.
Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to, RenameMode mode);

// ".<name>.part" beside the target.
std::filesystem::path part_path_for(const std::filesystem::path& target);

// A file being written under its hidden ".part" name. While the object lives it holds a lock on the file,
// so a clean-up of leftovers never takes a file that is still being written; dropped without a commit,
// it removes the file.
class PartFile {
public:
    // Creates the hidden file afresh (a leftover of the same name is replaced).
    static Result<PartFile> create(const std::filesystem::path& target);

    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&&) = delete;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& target() const { return target_; }

    // Syncs the written file, renames it to the target and syncs the folder.
    Result<void> commit(RenameMode mode);

private:
    PartFile(std::filesystem::path path, std::filesystem::path target, UniqueFd lock);

    std::filesystem::path path_;
    std::filesystem::path target_;
    UniqueFd lock_;
    bool done_ = false;
};

// Removes the ".*.part" files directly in the folder that were last changed more than `min_age` ago and
// that no PartFile holds: what saves killed midway left behind. Answers how many went.
std::size_t remove_stale_part_files(const std::filesystem::path& folder,
                                    std::chrono::seconds min_age = std::chrono::minutes(1));

// The same for the regular files whose names `ours` accepts, in a folder shared with others. A
// `min_age` of zero takes them at any age: for a caller that knows no writer of its own has begun.
std::size_t remove_stale_files(const std::filesystem::path& folder,
                               const std::function<bool(std::string_view name)>& ours,
                               std::chrono::seconds min_age = std::chrono::minutes(1));

// A PartFile's name: ".<target's name>.part".
bool is_part_file_name(std::string_view name);

}  // namespace galvony
