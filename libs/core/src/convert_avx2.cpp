// The same-size conversion sixteen pixels at a time. Integer arithmetic identical to convert_row_pair,
// so both give the same bytes; only the order of work differs.
#include <immintrin.h>

#include "convert_rows.h"

namespace galvony::core::detail {

bool have_avx2() { return __builtin_cpu_supports("avx2"); }

namespace {

// Weights for one BGRX pixel as four 16-bit lanes, repeated over the register.
__attribute__((target("avx2"))) __m256i weights(int b, int g, int r) {
    return _mm256_setr_epi16(b, g, r, 0, b, g, r, 0, b, g, r, 0, b, g, r, 0);
}

// Eight pixels of luma as 32-bit values in order, from the pixels widened as [p0 p1 | p4 p5] and [p2 p3 | p6 p7].
__attribute__((target("avx2"))) __m256i luma8(__m256i low, __m256i high, __m256i coef) {
    const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(low, coef), _mm256_madd_epi16(high, coef));
    return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(1 << 14)), 15),
                            _mm256_set1_epi32(16));
}

// Two registers of eight 32-bit values, each within 0..255, as sixteen bytes in order.
__attribute__((target("avx2"))) __m128i narrow16(__m256i first, __m256i second) {
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(first, second), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i bytes = _mm256_packus_epi16(words, words);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, _MM_SHUFFLE(3, 1, 2, 0)));
}

}  // namespace

__attribute__((target("avx2"))) std::int32_t convert_row_pair_avx2(const RowPair& rows, std::int32_t width) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i coef_y = weights(k_bt709.yb, k_bt709.yg, k_bt709.yr);
    const __m256i coef_u = weights(k_bt709.ub, k_bt709.ug, k_bt709.ur);
    const __m256i coef_v = weights(k_bt709.vb, k_bt709.vg, k_bt709.vr);
    const __m256i round_c = _mm256_set1_epi32(1 << 17);
    const __m256i offset_c = _mm256_set1_epi32(128);

    const std::int32_t blocks = width / 16 * 16;
    __m256i carry = zero;  // the column sum of the pixel left of the block, in lanes 0 to 3
    for (std::int32_t x = 0; x < blocks; x += 16) {
        __m256i upper_luma[2];
        __m256i lower_luma[2];
        __m256i chroma[2];
        for (int half = 0; half < 2; ++half) {
            const std::int32_t column = x + 8 * half;
            const __m256i up = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.upper + 4 * column));
            const __m256i down = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.lower + 4 * column));
            const __m256i up_low = _mm256_unpacklo_epi8(up, zero);   // pixels [0 1 | 4 5] as 16-bit BGRX
            const __m256i up_high = _mm256_unpackhi_epi8(up, zero);  // pixels [2 3 | 6 7]
            const __m256i down_low = _mm256_unpacklo_epi8(down, zero);
            const __m256i down_high = _mm256_unpackhi_epi8(down, zero);
            upper_luma[half] = luma8(up_low, up_high, coef_y);
            lower_luma[half] = luma8(down_low, down_high, coef_y);

            // Column sums of both rows, then the 1-2-1 filter on each even column.
            const __m256i sum_low = _mm256_add_epi16(up_low, down_low);
            const __m256i sum_high = _mm256_add_epi16(up_high, down_high);
            const __m256i evens = _mm256_unpacklo_epi64(sum_low, sum_high);  // columns 0 2 4 6
            const __m256i odds = _mm256_unpackhi_epi64(sum_low, sum_high);   // columns 1 3 5 7
            if (column == 0) {
                carry = evens;  // the left edge repeats column 0
            }
            const __m256i before = _mm256_blend_epi32(_mm256_permute4x64_epi64(odds, _MM_SHUFFLE(2, 1, 0, 3)), carry,
                                                      0x03);  // columns -1 1 3 5
            carry = _mm256_permute4x64_epi64(odds, _MM_SHUFFLE(3, 3, 3, 3));
            const __m256i filtered = _mm256_add_epi16(_mm256_add_epi16(evens, evens), _mm256_add_epi16(odds, before));
            __m256i uv = _mm256_hadd_epi32(_mm256_madd_epi16(filtered, coef_u), _mm256_madd_epi16(filtered, coef_v));
            uv = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(uv, round_c), 18), offset_c);
            chroma[half] = _mm256_shuffle_epi32(uv, _MM_SHUFFLE(3, 1, 2, 0));  // [u0 v0 u1 v1 | u2 v2 u3 v3]
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.y0 + x), narrow16(upper_luma[0], upper_luma[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.y1 + x), narrow16(lower_luma[0], lower_luma[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.uv + x), narrow16(chroma[0], chroma[1]));
    }
    return blocks;
}

}  // namespace galvony::core::detail
