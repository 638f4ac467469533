/*
 * Computes CRC-32C checksums of memory and of files, and writes them as base64 text. The work is
 * done by the SSE4.2 instruction where the processor has it and by a lookup table elsewhere; both
 * routes give the same result. The two inner routines work on the inverted running state, so their
 * callers invert before and after.
 */
#include "galvony/medal/crc32c.h"

#include <fcntl.h>
#include <nmmintrin.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "galvony/medal/util.h"

namespace galvony::medal {
namespace {

// The polynomial is in bit-reversed form, to go with the right shifts below. It has to be the one
// built into the SSE4.2 instruction, or the two routes would disagree.
constexpr std::uint32_t k_polynomial = 0x82F63B78;
constexpr std::size_t k_read_bytes = 1'048'576;

std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1) ? (value >> 1) ^ k_polynomial : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

// Built on first use; initialisation of a local static is thread-safe.
const std::array<std::uint32_t, 256>& table() {
    static const auto built = make_table();
    return built;
}

struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
};

}  // namespace

// Call this after crc32c_hw_available has returned true: on a processor without SSE4.2 the
// instruction is illegal.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_hw(std::uint32_t running, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    const std::size_t words = bytes.size() / 8;
    std::uint64_t value = running;
    auto word = [&data]() {
        std::uint64_t w;
        // Copying with memcpy allows data at an address that is not a multiple of eight.
        std::memcpy(&w, data, 8);
        data += 8;
        return w;
    };
    // The odd words first, then groups of eight so the loop body stays unrolled.
    for (std::size_t i = 0; i < words % 8; ++i) {
        value = _mm_crc32_u64(value, word());
    }
    for (std::size_t group = 0; group < words / 8; ++group) {
        for (int i = 0; i < 8; ++i) {
            value = _mm_crc32_u64(value, word());
        }
    }
    auto value32 = static_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < bytes.size() % 8; ++i) {
        value32 = _mm_crc32_u8(value32, *data++);
    }
    return value32;
}

std::uint32_t crc32c_table(std::uint32_t running, std::span<const std::uint8_t> bytes) {
    const auto& t = table();
    std::size_t i = 0;
    for (; i + 2 <= bytes.size(); i += 2) {
        running = t[(running ^ bytes[i]) & 0xFF] ^ (running >> 8);
        running = t[(running ^ bytes[i + 1]) & 0xFF] ^ (running >> 8);
    }
    if (i < bytes.size()) {
        running = t[(running ^ bytes[i]) & 0xFF] ^ (running >> 8);
    }
    return running;
}

bool crc32c_hw_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return available;
}

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
    const std::uint32_t running = ~std::uint32_t{0};
    return ~(crc32c_hw_available() ? crc32c_hw(running, bytes) : crc32c_table(running, bytes));
}

MedalResult<std::uint32_t> file_crc32c(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return MedalError::io(IoError::from_errno(errno));
    }
    FdCloser closer{fd};
    std::vector<std::uint8_t> buffer(k_read_bytes, 0);
    // Zero is the checksum of no bytes, so an empty file gives 0.
    std::uint32_t value = 0;
    const bool hw = crc32c_hw_available();
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal has delivered nothing and is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            return MedalError::io(IoError::from_errno(errno));
        }
        if (n == 0) {
            return value;
        }
        const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
        // The value between pieces is a finished checksum. Inverting it restores the running
        // state, so the result does not depend on how read divides the file.
        value = ~value;
        value = hw ? crc32c_hw(value, piece) : crc32c_table(value, piece);
        value = ~value;
    }
}

// The bytes go out with the highest first, whatever the machine's own order: 0x01020304 gives
// "AQIDBA==".
std::string crc32c_text(std::uint32_t crc) {
    const char bytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                           static_cast<char>(crc)};
    return base64_encode(std::string_view(bytes, 4));
}

}  // namespace galvony::medal
