#pragma once

#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <optional>
#include <string>

namespace galvony {

// The whole content of a file the caller knows to be small; none when it cannot be read.
inline std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // A failed read (a /proc file whose process ended after the open gives ESRCH) is thrown by the
    // stream's buffer itself, whatever the stream's exception mask says.
    try {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return std::nullopt;
        }
        return text;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

}  // namespace galvony
