/*
 * Gives a test a folder of its own that goes, with its contents, when the object does, and reads
 * and writes whole files as bytes. Failures throw, except in the destructor.
 */
#include "galvony/testing/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace galvony::testing {

namespace {

std::filesystem::path temporary_folder() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(temporary_folder()) {}

TempDir::TempDir(const std::filesystem::path& base) {
    // mkdtemp replaces the X's in place, so it needs a writable buffer; the buffer then holds the
    // folder's real name.
    std::string pattern = (base / "galvony-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code does not throw, as a destructor must not.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace galvony::testing
