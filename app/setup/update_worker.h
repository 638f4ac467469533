#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "galvony/platform/error.h"
#include "galvony/update/update.h"
#include "https.h"
#include "setup.h"

namespace galvony {

// What the updater reaches outside the process; tests bring their own site, key and folders.
struct UpdaterEnvironment {
    SetupEnvironment setup;
    update::UpdateSource source = update::UpdateSource::production();
    HttpGet http = https_get();
    // Handed to the new copy, which waits for this process to end.
    std::uint32_t own_pid = static_cast<std::uint32_t>(::getpid());
    // Watches the new copy's start (update_watch.h): this very program, whose file is known to run
    // here, whatever name it has by then.
    std::filesystem::path watcher = "/proc/self/exe";
};

inline constexpr std::uint64_t k_manifest_max_bytes = 65536;
inline constexpr std::uint64_t k_download_max_bytes = 268435456;

// Fetches and verifies the manifest: a verified manifest offering a newer version than this one,
// none when this one is up to date, or the error.
Result<std::optional<update::Manifest>> update_check_run(const UpdaterEnvironment& env);

// Downloads the manifest's program file, checks its hash, puts it in place of the installed one
// and hands over to it (update_hand_over): success means this copy is to quit. When the new program
// cannot be started or ends at once, the old one is put back and the error says so.
Result<void> update_download_run(const update::Manifest& manifest, const UpdaterEnvironment& env);

}  // namespace galvony
