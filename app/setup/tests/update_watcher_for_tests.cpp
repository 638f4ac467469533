// The update watcher with times a test can wait out: the program's own gives a new copy that hangs a
// minute after the old copy ended.
#include <chrono>
#include <string>
#include <vector>

#include "update_watch.h"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const galvony::UpdateWatchTimes times{.start_watch = 2s, .old_copy_wait = 30s, .up_within = 3s};
    return galvony::update_watch_main(std::vector<std::string>(argv, argv + argc), times).value_or(2);
}
