#pragma once

// Helpers shared by the fuzz targets: a failed expectation that both libFuzzer and the replay see
// as a crash, a file that holds the current input for readers that take a path, and a splitter
// that cuts one input into the several texts some readers need.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

[[noreturn]] void fuzz_fail(const char* expression, const char* file, int line);

// A property every input must keep; aborts with the expression otherwise.
#define FUZZ_CHECK(expression) ((expression) ? void(0) : fuzz_fail(#expression, __FILE__, __LINE__))

inline std::string_view fuzz_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A private folder for one target's files, made on first use and removed when the process ends. It
// lies in memory where the system offers a tmpfs, as every input rewrites files there.
const std::filesystem::path& fuzz_folder(const char* target);

// An anonymous in-memory file, rewritten for every input; its path opens it anew.
class FuzzFile {
public:
    FuzzFile();
    ~FuzzFile();
    FuzzFile(const FuzzFile&) = delete;
    FuzzFile& operator=(const FuzzFile&) = delete;

    // Replaces the content; returns the path to open.
    const std::filesystem::path& write(std::string_view bytes);
    const std::filesystem::path& path() const { return path_; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// Cuts the input into parts at a separator line, so one input can stand for several files.
class FuzzParts {
public:
    FuzzParts(std::string_view text, std::string_view separator) : rest_(text), separator_(separator) {}

    // The next part; empty once the input is used up.
    std::string_view next();
    bool done() const { return done_; }

private:
    std::string_view rest_;
    std::string_view separator_;
    bool done_ = false;
};
