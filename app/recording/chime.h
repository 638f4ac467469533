#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace galvony {

// The clip-saved sound: two short notes, 0.32 s of 16-bit mono at 44.1 kHz.
inline constexpr std::size_t k_chime_samples = 14112;
inline constexpr std::uint32_t k_chime_rate = 44100;

// Samples [first, end) of the chime; computed in single precision so every build gives the same bytes.
std::vector<std::int16_t> chime_samples(std::size_t first, std::size_t end);

// The chime as a complete WAV image (PCM, mono, 16 bits).
std::vector<std::uint8_t> chime_wav();

// The WAV image, built once for the life of the process; safe when two saves race.
std::shared_ptr<const std::vector<std::uint8_t>> chime_init();

// Plays the chime on the default output and returns at once; failures are ignored.
void chime_play();

}  // namespace galvony
