/*
 * Builds a temporary set of XDG folders, shell scripts that play the installed programs, and a
 * sleeping child process that plays the old copy. A script reports its start through a marker file
 * beside itself, which wait_for_start polls for by the same tag. Given "--after" and a pid, a
 * script lingers until that process ends, so a test controls the hand-over by quitting its
 * StandInCopy.
 */
#include "setup_world.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace galvony::testing {

namespace fs = std::filesystem;

// Uses dir_, so dir_ must stay declared before setup_copy_.
SetupWorld::SetupWorld() : setup_copy_(dir_ / "Downloads" / "Galvony-Setup") {
    for (const char* sub : {"home", "config", "data", "cache", "Downloads"}) fs::create_directories(dir_ / sub);
    write_program(setup_copy_, "setup");
}

SetupEnvironment SetupWorld::env() const { return env_running(setup_copy_); }

SetupEnvironment SetupWorld::env_running(const fs::path& program) const {
    SetupEnvironment env;
    env.xdg = XdgEnvironment{(dir_ / "home").string(), config().string(), data().string(), (dir_ / "cache").string()};
    env.program_file = program;
    return env;
}

namespace {

// Waits, as the real program does, for the process named after "--after" to end, at most 30 s.
const std::string k_wait_for_after =
    "if [ \"$1\" = --after ]; then\n"
    "n=0\nwhile kill -0 \"$2\" 2>/dev/null && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done\n"
    "fi\n";

}  // namespace

std::string SetupWorld::program_text(const std::string& tag) {
    // Each copy has its own temporary name: an earlier copy may still be starting when the next one runs.
    const std::string temporary = "started." + tag + ".tmp";
    // The rename publishes the marker whole, so a poller never reads half-written arguments. It
    // comes before the wait: the marker shows "--after 42" while process 42 still runs.
    return "#!/bin/sh\nprintf '%s' \"$*\" > \"$(dirname \"$0\")/" + temporary + "\"\nmv \"$(dirname \"$0\")/" +
           temporary + "\" \"$(dirname \"$0\")/started." + tag + "\"\n" + k_wait_for_after +
           "[ \"$1\" != --after ] || rm -f \"$(dirname \"$0\")/Galvony.old\"\n";
}

std::string SetupWorld::failing_program_text(const std::string& then) {
    // The script's exit status is that of `then`: "exit 1" ends it with 1.
    return "#!/bin/sh\n" + k_wait_for_after + then + "\n";
}

void SetupWorld::write_program(const fs::path& path, const std::string& tag) const {
    fs::create_directories(path.parent_path());
    write_file(path, program_text(tag));
    ::chmod(path.c_str(), 0755);
}

// A marker left by an earlier start with this tag matches at once, so remove it before waiting for
// another.
std::optional<std::string> SetupWorld::wait_for_start(const fs::path& folder, const std::string& tag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const fs::path marker = folder / ("started." + tag);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(marker)) return read_file(marker);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

StandInCopy::StandInCopy() {
    auto started = ChildProcess::start({"sleep", "600"});
    // If the start failed, process_ stays empty and pid() returns 0, which a fixture can check.
    if (started) process_.emplace(std::move(*started));
}

StandInCopy::~StandInCopy() { quit(); }

std::uint32_t StandInCopy::pid() const { return process_ ? static_cast<std::uint32_t>(process_->pid()) : 0; }

// Leaves process_ set, so the destructor calls kill() again after an explicit quit().
void StandInCopy::quit() {
    if (process_) process_->kill();
}

}  // namespace galvony::testing
