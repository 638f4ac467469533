#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "galvony/platform/spawn.h"
#include "galvony/testing/temp_dir.h"
#include "setup.h"

namespace galvony::testing {

// A private desktop for installation tests: XDG folders of its own under a temporary folder, and a
// program file that is a small script recording how it was started.
class SetupWorld {
public:
    SetupWorld();

    // The environment of a copy running from `program` (by default the setup copy in Downloads).
    SetupEnvironment env() const;
    SetupEnvironment env_running(const std::filesystem::path& program) const;

    // A program file that writes its arguments to "<its folder>/started.<tag>" when run and then, as
    // the real program does, waits for the process named after "--after" to end (at most 30 s); so
    // started by an update, it then comes up: it removes the "Galvony.old" beside it.
    void write_program(const std::filesystem::path& path, const std::string& tag) const;
    static std::string program_text(const std::string& tag);
    // A new version that waits for the process named after "--after" to end and then does `then`
    // (shell commands) instead of coming up.
    static std::string failing_program_text(const std::string& then);

    const std::filesystem::path& root() const { return dir_.path(); }
    const std::filesystem::path& setup_copy() const { return setup_copy_; }
    std::filesystem::path data() const { return dir_ / "data"; }
    std::filesystem::path config() const { return dir_ / "config"; }
    std::filesystem::path folder() const { return data() / "Programs" / "Galvony"; }
    std::filesystem::path program() const { return folder() / "Galvony"; }

    // What a started program wrote, once it shows up within a few seconds.
    static std::optional<std::string> wait_for_start(const std::filesystem::path& folder, const std::string& tag);

private:
    TempDir dir_;
    std::filesystem::path setup_copy_;
};

// Stands in for the running copy that an update replaces: a process the new copy waits for, which
// the test ends where the running copy would quit.
class StandInCopy {
public:
    StandInCopy();
    ~StandInCopy();
    StandInCopy(const StandInCopy&) = delete;
    StandInCopy& operator=(const StandInCopy&) = delete;

    std::uint32_t pid() const;
    void quit();

private:
    std::optional<ChildProcess> process_;
};

}  // namespace galvony::testing
