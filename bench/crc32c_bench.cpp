// CRC-32C throughput of the SSE4.2 instruction against the table method on the same buffer.
// Baseline: the table method, measured in the same run.

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "galvony/medal/crc32c.h"

namespace {

using galvony::medal::crc32c_hw;
using galvony::medal::crc32c_hw_available;
using galvony::medal::crc32c_table;

template <class Step>
double gib_per_s(Step step, const std::vector<std::uint8_t>& data, int rounds, std::uint32_t& sink) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        sink ^= step(~0u, std::span<const std::uint8_t>(data));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(data.size()) * rounds / seconds / (1u << 30);
}

}  // namespace

int main() {
    std::vector<std::uint8_t> data(64u << 20);
    std::mt19937 generator(1);
    for (auto& byte : data) {
        byte = static_cast<std::uint8_t>(generator());
    }
    std::uint32_t sink = 0;
    const double table = gib_per_s(crc32c_table, data, 4, sink);
    std::printf("table    %.2f GiB/s (baseline)\n", table);
    if (!crc32c_hw_available()) {
        std::printf("sse4.2   not available on this processor\n");
        return 0;
    }
    const double hw = gib_per_s(crc32c_hw, data, 16, sink);
    std::printf("sse4.2   %.2f GiB/s (%.1fx the table)\n", hw, hw / table);
    return sink == 0x12345678 ? 1 : 0;  // keeps the work from being optimised away
}
