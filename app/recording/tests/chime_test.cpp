#include "chime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace galvony {
namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Power of one frequency in a stretch of samples (Goertzel), normalised by its length.
double tone_power(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t end, double frequency) {
    const double omega = 2.0 * std::numbers::pi * frequency / k_chime_rate;
    double s1 = 0, s2 = 0;
    for (std::size_t i = first; i < end; ++i) {
        const double s = samples[i] + 2.0 * std::cos(omega) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(omega) * s1 * s2;
    const double n = static_cast<double>(end - first);
    return power / (n * n);
}

TEST(Chime, WavImageLayout) {
    const auto wav = chime_wav();
    ASSERT_EQ(wav.size(), 28268u);
    EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
    EXPECT_EQ(u32_at(wav, 4), 28260u);
    EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);
    EXPECT_EQ(u16_at(wav, 22), 1u);
    EXPECT_EQ(u32_at(wav, 24), 44100u);
    EXPECT_EQ(u32_at(wav, 28), 88200u);
    EXPECT_EQ(u16_at(wav, 32), 2u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
    EXPECT_EQ(u32_at(wav, 40), 28224u);

    const auto samples = chime_samples(0, k_chime_samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(static_cast<std::int16_t>(u16_at(wav, 44 + 2 * i)), samples[i]) << i;
    }
    // Built once and shared.
    EXPECT_EQ(chime_init(), chime_init());
    EXPECT_EQ(*chime_init(), wav);
}

TEST(Chime, TwoNotesSeventyMillisecondsApart) {
    const auto samples = chime_samples(0, k_chime_samples);
    EXPECT_EQ(samples[0], 0);
    // Any range gives the same samples as the whole.
    EXPECT_EQ(chime_samples(3000, 3100), std::vector<std::int16_t>(samples.begin() + 3000, samples.begin() + 3100));

    // The first note alone before sample 3087; both after it.
    const double e6_early = tone_power(samples, 200, 3087, 1318.5);
    const double a6_early = tone_power(samples, 200, 3087, 1760);
    const double a6_late = tone_power(samples, 3300, 6300, 1760);
    EXPECT_GT(e6_early, 100 * a6_early);
    EXPECT_GT(a6_late, 10 * a6_early);
    // The second note starts from silence: no click where it comes in.
    int largest_step = 0;
    for (std::size_t i = 3000; i < 3087; ++i)
        largest_step = std::max(largest_step, std::abs(samples[i] - samples[i - 1]));
    EXPECT_LE(std::abs(samples[3087] - samples[3086]), largest_step + largest_step / 10);

    // Loud enough to hear, never clipped to -32768, and faded out at the end.
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    EXPECT_GT(*high, 5000);
    EXPECT_GE(*low, -32767);
    for (std::size_t i = samples.size() - 200; i < samples.size(); ++i) EXPECT_LT(std::abs(samples[i]), 400) << i;
}

}  // namespace
}  // namespace galvony
