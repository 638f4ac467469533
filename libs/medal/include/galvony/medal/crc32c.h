#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "galvony/medal/errors.h"

namespace galvony::medal {

// CRC-32C (Castagnoli, reflected 0x82F63B78). The step functions neither invert at the start nor
// at the end; crc32c() and file_crc32c() do.
std::uint32_t crc32c_hw(std::uint32_t running, std::span<const std::uint8_t> bytes);
std::uint32_t crc32c_table(std::uint32_t running, std::span<const std::uint8_t> bytes);
// Whether this processor has the SSE4.2 crc32 instruction (asked once per process).
bool crc32c_hw_available();

// The whole CRC of a buffer, by the fastest method this processor has.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

// The CRC of a file's bytes, read in 1 MiB pieces.
MedalResult<std::uint32_t> file_crc32c(const std::filesystem::path& path);

// Base64 of the CRC's four bytes, most significant first: always 8 characters ending in "==".
std::string crc32c_text(std::uint32_t crc);

}  // namespace galvony::medal
