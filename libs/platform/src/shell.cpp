#include "galvony/platform/shell.h"

#include "galvony/platform/one_line.h"
#include "galvony/platform/spawn.h"
#include "galvony/platform/thread_name.h"

namespace galvony {

Result<pid_t> open_with_default_app(const std::string& target, const ShellOptions& options) {
    if (target.empty() || target.front() == '-') {
        return ErrorReport("refusing to open \"" + one_line(target) + "\"");
    }
    return launch_detached({options.opener, target});
}

void reveal_file_in_background(const std::filesystem::path& file, const ShellOptions& options) {
    // Showing a file is a convenience: without a thread to spare it is skipped.
    static_cast<void>(start_detached_thread({}, [file, options] { reveal_file(file, options); }));
}

}  // namespace galvony
