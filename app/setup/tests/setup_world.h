#pragma once

#include <filesystem>
#include <optional>
#include <string>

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
    // the real program does, waits for the process named after "--after" to end (at most 30 s).
    void write_program(const std::filesystem::path& path, const std::string& tag) const;
    static std::string program_text(const std::string& tag);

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

}  // namespace galvony::testing
