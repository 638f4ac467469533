/*
 * Checks CRC-32C computed by a table method and by a processor instruction method, first against
 * known values and then against each other. The table method is the reference for random data,
 * since it runs on every machine. Both step functions take and return the inverted running value,
 * so a helper does the inversion around them. The last test covers files and the text form of a
 * checksum.
 */
#include "galvony/medal/crc32c.h"

#include <gtest/gtest.h>

#include <random>

#include "galvony/testing/temp_dir.h"

namespace galvony::medal {
namespace {

// The span only points into the text, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Starts from all ones and inverts the result, so empty input gives 0.
std::uint32_t whole(std::uint32_t (*step)(std::uint32_t, std::span<const std::uint8_t>), std::string_view text) {
    return ~step(~std::uint32_t{0}, bytes_of(text));
}

// The seed is fixed, so a failure repeats with the same bytes.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

TEST(Crc32c, KnownValuesByBothMethods) {
    struct Case {
        std::string bytes;
        std::uint32_t crc;
    };
    const std::vector<Case> cases = {
        {"", 0x00000000},
        {"123456789", 0xE3069283},
        {std::string(32, '\0'), 0x8A9136AA},
        {std::string(32, '\xFF'), 0x62A8AB43},
        {"a", 0xC1D04330},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whole(crc32c_table, c.bytes), c.crc) << c.bytes.size();
        EXPECT_EQ(crc32c(bytes_of(c.bytes)), c.crc);
        // The instruction may only be run where the processor has it.
        if (crc32c_hw_available()) {
            EXPECT_EQ(whole(crc32c_hw, c.bytes), c.crc) << c.bytes.size();
        }
    }
}

TEST(Crc32c, BothMethodsAgreeOnEveryLengthAndAlignment) {
    if (!crc32c_hw_available()) {
        GTEST_SKIP() << "this processor has no SSE4.2";
    }
    // The 17 spare bytes keep the furthest piece, 7 + 4096, inside the data, so no piece is cut
    // short.
    const std::string data = random_bytes(4096 + 17, 7);
    // Lengths around the 8-byte words and 64-byte groups, from unaligned starts.
    for (std::size_t start : {0u, 1u, 3u, 7u}) {
        for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 127u, 513u, 4096u}) {
            const std::string_view piece = std::string_view(data).substr(start, length);
            EXPECT_EQ(whole(crc32c_hw, piece), whole(crc32c_table, piece)) << start << "+" << length;
        }
    }
    // A running value carries over between steps the same way.
    const std::string_view all = data;
    // The inner result is passed on without inverting; only the final value is inverted.
    const std::uint32_t split_hw =
        ~crc32c_hw(crc32c_hw(~0u, bytes_of(all.substr(0, 1000))), bytes_of(all.substr(1000)));
    EXPECT_EQ(split_hw, whole(crc32c_table, all));
}

TEST(Crc32c, FileAcrossReadPiecesAndItsText) {
    testing::TempDir dir;
    // The odd size means that reading in even-sized pieces ends with a partial one.
    const std::string data = random_bytes(3 * 1'048'576 + 5, 11);
    testing::write_file(dir / "big", data);
    testing::write_file(dir / "empty", "");
    testing::write_file(dir / "digits", "123456789");

    auto big = file_crc32c(dir / "big");
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, whole(crc32c_table, data));

    auto empty = file_crc32c(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);
    EXPECT_EQ(crc32c_text(*empty), "AAAAAA==");

    auto digits = file_crc32c(dir / "digits");
    ASSERT_TRUE(digits);
    EXPECT_EQ(*digits, 0xE3069283u);
    // The text is Base64 of the four bytes, highest first: E3 06 92 83 gives "4waSgw==".
    EXPECT_EQ(crc32c_text(*digits), "4waSgw==");

    auto missing = file_crc32c(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<MedalError::Io>());
}

}  // namespace
}  // namespace galvony::medal
