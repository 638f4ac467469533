// Runs one fuzz target over every file of the given folders, as libFuzzer would run a reproducer:
//   galvony-fuzz-replay <target> <folder>...
// A missing folder holds no inputs (crashes/<target> exists only once something was found), but a
// target with no input at all fails: a corpus that went missing must not pass as clean.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "replay_table.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: galvony-fuzz-replay <target> <folder>...\n");
        return 2;
    }
    const std::string_view name = argv[1];
    const auto& table = fuzz_target_table();
    const auto entry = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.name == name; });
    if (entry == table.end()) {
        std::fprintf(stderr, "galvony-fuzz-replay: no target %s\n", argv[1]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 2; i < argc; ++i) {
        std::error_code ec;
        for (fs::directory_iterator it(argv[i], ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) {
                inputs.push_back(it->path());
            }
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "galvony-fuzz-replay: no inputs for %s\n", argv[1]);
        return 1;
    }
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "galvony-fuzz-replay: cannot read %s\n", path.c_str());
            return 1;
        }
        // Printed first, so a crash names its input.
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
        entry->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%s: %zu inputs replayed\n", argv[1], inputs.size());
    return 0;
}
