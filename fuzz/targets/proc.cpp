// The /proc readers on a tree of our own: one input holds three processes' stat, comm, cmdline and
// exe link, cut at "\n--\n". The snapshot must come back in pid order and the tree must end.

#include <algorithm>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "galvony/platform/process.h"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int fuzz_proc(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    constexpr std::uint32_t pids[] = {7, 42, 300};
    const fs::path& root = fuzz_folder("proc");
    FuzzParts parts(fuzz_text(data, size), "\n--\n");
    for (std::uint32_t pid : pids) {
        const fs::path dir = root / std::to_string(pid);
        fs::remove_all(dir);
        fs::create_directory(dir);
        write_file(dir / "stat", parts.next());
        write_file(dir / "comm", parts.next());
        write_file(dir / "cmdline", parts.next());
        std::string exe(parts.next());
        exe.resize(std::min(exe.find('\0'), exe.size()));
        if (!exe.empty()) {
            fs::create_symlink(exe, dir / "exe");
        }
    }

    const auto snapshot = process_snapshot(root);
    FUZZ_CHECK(std::is_sorted(snapshot.begin(), snapshot.end(),
                              [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; }));
    for (std::uint32_t pid : pids) {
        const auto tree = process_tree(snapshot, pid);
        FUZZ_CHECK(!tree.empty() && tree.size() <= snapshot.size() + 1);
        FUZZ_CHECK(std::find(tree.begin(), tree.end(), pid) != tree.end());
        if (auto path = process_image_path(pid, root)) {
            (void)is_wine_loader(*path);
        }
    }
    return 0;
}
