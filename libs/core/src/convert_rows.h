#pragma once

// The same-size BGRX to NV12 conversion, one pair of rows at a time: a portable version and an AVX2
// version that give the same bytes.
#include <algorithm>
#include <cstdint>

namespace galvony::core::detail {

// BT.709, limited range, in 1/32768 units: Y = 16 + (219/255)·Y', Cb and Cr = 128 + (224/255)·(B'−Y', R'−Y')
// scaled. Cb and Cr are made to sum to exactly zero so greys keep 128.
struct Coefficients {
    int yr, yg, yb;
    int ur, ug, ub;
    int vr, vg, vb;
};

constexpr int fixed(double value) { return static_cast<int>(value * 32768.0 + (value < 0 ? -0.5 : 0.5)); }

constexpr Coefficients make_coefficients() {
    constexpr double kr = 0.2126;
    constexpr double kb = 0.0722;
    constexpr double kg = 1.0 - kr - kb;
    constexpr double ys = 219.0 / 255.0;
    constexpr double cs = 224.0 / 255.0;
    Coefficients c{};
    c.yr = fixed(kr * ys);
    c.yg = fixed(kg * ys);
    c.yb = fixed(kb * ys);
    c.ur = fixed(-kr / (2 * (1 - kb)) * cs);
    c.ug = fixed(-kg / (2 * (1 - kb)) * cs);
    c.ub = -(c.ur + c.ug);
    c.vg = fixed(-kg / (2 * (1 - kr)) * cs);
    c.vb = fixed(-kb / (2 * (1 - kr)) * cs);
    c.vr = -(c.vg + c.vb);
    return c;
}

inline constexpr Coefficients k_bt709 = make_coefficients();

inline std::uint8_t luma(int b, int g, int r) {
    return static_cast<std::uint8_t>(16 + ((k_bt709.yr * r + k_bt709.yg * g + k_bt709.yb * b + (1 << 14)) >> 15));
}

// Sums carry a weight of 8 (a 1-2-1 filter across, two rows down), hence the extra 3 bits of shift.
inline std::uint8_t chroma(int r8, int g8, int b8, int cr, int cg, int cb) {
    const int value = 128 + ((cr * r8 + cg * g8 + cb * b8 + (1 << 17)) >> 18);
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

struct RowPair {
    const std::uint8_t* upper;
    const std::uint8_t* lower;
    std::uint8_t* y0;
    std::uint8_t* y1;
    std::uint8_t* uv;
};

// Columns [begin, width); begin and width are even. Chroma sits on the even column (left siting) and
// halfway between the two rows: a 1-2-1 filter across the neighbouring columns, the left edge repeated.
void convert_row_pair(const RowPair& rows, std::int32_t begin, std::int32_t width);

// The columns from 0 that the AVX2 code converted (a multiple of 16); 0 without AVX2.
std::int32_t convert_row_pair_avx2(const RowPair& rows, std::int32_t width);
bool have_avx2();

}  // namespace galvony::core::detail
