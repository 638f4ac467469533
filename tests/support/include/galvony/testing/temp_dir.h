#pragma once

#include <filesystem>

namespace galvony::testing {

// A fresh folder under $TMPDIR (the test world's own under scripts/test-env), removed with its contents.
class TempDir {
public:
    TempDir();
    // The same under `base` instead.
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

// Reads a whole file as bytes; throws on failure (tests only).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace galvony::testing
