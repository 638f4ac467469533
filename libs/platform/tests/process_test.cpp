/*
 * Checks what is read about processes from a proc tree: parent, names, image path, and who
 * descends from whom. Most of it runs on a fabricated tree in a temporary folder, which
 * add_process fills and whose root is passed to process_snapshot and process_image_path.
 * process_tree then works on the snapshot alone. The last test leaves the root out and compares
 * the results with what the system says of the test process itself.
 */
#include "galvony/platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "galvony/platform/read_file.h"
#include "galvony/testing/temp_dir.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using namespace std::string_literals;

// One process of a fabricated proc tree: stat line, argv and the exe link (which may dangle).
void add_process(const fs::path& root, std::uint32_t pid, std::string_view stat, std::string_view cmdline,
                 std::string_view exe, std::string_view comm) {
    fs::path dir = root / std::to_string(pid);
    fs::create_directories(dir);
    write_file(dir / "stat", stat);
    write_file(dir / "cmdline", cmdline);
    write_file(dir / "comm", comm);
    if (!exe.empty()) {
        // The target need not exist for the link to be made, so made-up program paths will do. An
        // empty exe leaves the link out, as for a process whose link cannot be read.
        fs::create_symlink(exe, dir / "exe");
    }
}

// Drive Z: stands for the root of the Unix file system, so it is dropped in either case and the
// rest made absolute: "Z:game.exe" gives "/game.exe". Another drive keeps its letter and only its
// backslashes turn.
TEST(ProcessFacts, WindowsPathsBecomeUnixPaths) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"Z:\\home\\me\\Steam\\steamapps\\common\\Game\\Game.exe", "/home/me/Steam/steamapps/common/Game/Game.exe"},
        {"z:\\opt\\game.exe", "/opt/game.exe"},
        {"Z:game.exe", "/game.exe"},
        {"C:\\Program Files\\Game\\game.exe", "C:/Program Files/Game/game.exe"},
        {"game.exe", "game.exe"},
        {"/already/unix", "/already/unix"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wine_path_to_unix(c.in), c.out) << c.in;
    }
}

// The whole file name decides: "winecfg-helper" also starts with "wine" and is no loader.
TEST(ProcessFacts, WineLoadersAreKnownByName) {
    EXPECT_TRUE(is_wine_loader("/usr/lib/wine/wine64"));
    EXPECT_TRUE(is_wine_loader("/home/me/proton/files/bin/wine64-preloader"));
    EXPECT_TRUE(is_wine_loader("/usr/bin/wine-preloader"));
    EXPECT_FALSE(is_wine_loader("/usr/bin/winecfg-helper"));
    EXPECT_FALSE(is_wine_loader("/usr/bin/bash"));
}

struct IdCase {
    const char* text;
    std::optional<std::uint32_t> id;
};

// One leading plus and leading zeros are allowed, then digits to the very end. 4294967295 is the
// largest 32-bit value; one more is refused, not wrapped to 0. The "\xd9\xa1" row is a digit of
// another script, which does not count as one.
TEST(ProcessFacts, ProcessIdsAsACommandLineGivesThem) {
    const IdCase cases[] = {
        {"1234", 1234u},    {"+42", 42u},        {"0", 0u},   {"007", 7u},    {"4294967295", 4294967295u},
        {"4294967296", {}}, {"99999999999", {}}, {"-5", {}},  {"+", {}},      {"", {}},
        {"12a", {}},        {" 12", {}},         {"12 ", {}}, {"0x10", {}},   {"++1", {}},
        {"+-1", {}},        {"\xd9\xa1", {}},    {"1e3", {}}, {"--tray", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_process_id(c.text), c.id) << '"' << c.text << '"';
}

TEST(ProcessFacts, FabricatedTreeGivesImagesParentsAndOrder) {
    TempDir proc;
    // A name holding ") " must not confuse the parent field.
    add_process(proc.path(), 300, "300 (odd) name) S 20 300 300 0", "/usr/bin/odd\0-x\0"s, "/usr/bin/odd", "odd\n");
    add_process(proc.path(), 20, "20 (bash) S 1 20 20 0", "bash\0"s, "/usr/bin/bash", "bash\n");
    // Proton game: the exe is the loader, argv[0] the Windows path.
    add_process(proc.path(), 41, "41 (Game.exe) S 20 41 41 0",
                "Z:\\home\\me\\steamapps\\common\\My Game\\Game.exe\0-dx11\0"s,
                "/home/me/proton/files/bin/wine64-preloader", "Game.exe\n");
    // A Windows program whose loader is not recognisable still ends in ".exe".
    add_process(proc.path(), 42, "42 (launcher.exe) S 41 42 42 0", "C:\\Tools\\Launcher.EXE\0"s, "/opt/other/loader",
                "launcher.exe\n");
    // No readable exe link: the short name stands in.
    add_process(proc.path(), 7, "7 (kworker/0:1) I 2 0 0 0", "", "", "kworker/0:1\n");
    // Entries whose names are not numbers, a folder and a file; the count of five below shows that
    // both are passed over.
    fs::create_directories(proc / "self");
    write_file(proc / "not-a-pid", "");

    auto snapshot = process_snapshot(proc.path());
    ASSERT_EQ(snapshot.size(), 5u);
    std::vector<std::uint32_t> pids;
    for (const auto& p : snapshot) {
        pids.push_back(p.pid);
    }
    // Sorted as numbers, whatever order they were added in: as text, 300 would come before 41 and
    // 7 last.
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{7, 20, 41, 42, 300}));
    // The short name comes without the line feed that ends the comm file.
    EXPECT_EQ(snapshot[0].image_name, "kworker/0:1");
    EXPECT_EQ(snapshot[0].parent, 2u);
    EXPECT_EQ(snapshot[2].image_name, "wine64-preloader");
    EXPECT_EQ(snapshot[2].windows_image_name, "Game.exe");
    EXPECT_EQ(snapshot[3].windows_image_name, "Launcher.EXE");
    // The parent is the second field after the last ")". Splitting at the first ") " would take
    // "name)" for the state and "S" for the parent.
    EXPECT_EQ(snapshot[4].parent, 20u);
    EXPECT_EQ(snapshot[4].image_name, "odd");
    EXPECT_EQ(snapshot[4].windows_image_name, "");

    // The exe link names only the loader here, so the path comes from argv[0], turned into Unix
    // form.
    EXPECT_EQ(process_image_path(41, proc.path()), "/home/me/steamapps/common/My Game/Game.exe");
    EXPECT_EQ(process_image_path(42, proc.path()), "C:/Tools/Launcher.EXE");
    EXPECT_EQ(process_image_path(300, proc.path()), "/usr/bin/odd");
    // The short name is not a path, so without an exe link there is none to give, just as for a
    // process that does not exist.
    EXPECT_EQ(process_image_path(7, proc.path()), std::nullopt);
    EXPECT_EQ(process_image_path(999, proc.path()), std::nullopt);

    // The starting process is part of its own tree, and descendants count at any depth: 42 is in
    // it through 41. Process 7, whose parent is 2, stays out.
    EXPECT_EQ(process_tree(snapshot, 20), (std::vector<std::uint32_t>{20, 41, 42, 300}));
    EXPECT_EQ(process_tree(snapshot, 41), (std::vector<std::uint32_t>{41, 42}));
}

// Between the listing and the reads a process may end: its files then open but fail to read. Stand-ins
// that fail the same way, a directory where a file should be, must leave it out, not end the program.
TEST(ProcessFacts, AProcessWhoseFilesFailToReadIsLeftOut) {
    TempDir proc;
    add_process(proc.path(), 20, "20 (bash) S 1 20 20 0", "bash\0"s, "/usr/bin/bash", "bash\n");
    fs::create_directories(proc / "31");
    fs::create_directories(proc / "31" / "stat");
    add_process(proc.path(), 32, "32 (game) S 20 32 32 0", "", "", "");
    fs::remove(proc / "32" / "cmdline");
    fs::remove(proc / "32" / "comm");
    // A directory can be opened for reading, but reading from it fails, which is the failure
    // wanted here.
    fs::create_directories(proc / "32" / "cmdline");
    fs::create_directories(proc / "32" / "comm");

    EXPECT_EQ(read_whole_file(proc / "31" / "stat"), std::nullopt);
    const auto snapshot = process_snapshot(proc.path());
    // Without its stat a process is dropped, as 31 is. 32 still has one, so it stays with its
    // parent known and its name empty, as exe, cmdline and comm all give nothing.
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].pid, 20u);
    EXPECT_EQ(snapshot[1].pid, 32u);
    EXPECT_EQ(snapshot[1].parent, 20u);
    EXPECT_EQ(snapshot[1].image_name, "");
    EXPECT_EQ(process_image_path(32, proc.path()), std::nullopt);
}

TEST(ProcessFacts, ReadsThisProcess) {
    auto self = static_cast<std::uint32_t>(getpid());
    auto info = process_info(self);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->parent, static_cast<std::uint32_t>(getppid()));
    EXPECT_EQ(info->image_name, fs::read_symlink("/proc/self/exe").filename().string());
    EXPECT_EQ(process_image_path(self), fs::read_symlink("/proc/self/exe").string());
    auto snapshot = process_snapshot();
    // Started from the parent, so this process is found only if its own parent field was read
    // correctly.
    auto tree = process_tree(snapshot, static_cast<std::uint32_t>(getppid()));
    EXPECT_NE(std::find(tree.begin(), tree.end(), self), tree.end());
}

}  // namespace
}  // namespace galvony
